// The tutorial: a job without a kind whose steps come from tutorial.json, paid once per
// player under a fixed key, so a second finish shows the reward and books nothing.
#include "city/server.h"
#include "ledger/entry.h"

namespace city {

void Server::startTutorial(const std::shared_ptr<session>& ss) {
  if (tutorial.Steps.empty()) return;
  city::job j;
  // Starting before the first step makes the next tutorialStep skip its checks and lets nextStep
  // set up step 0.
  j.step = -1;
  ss->jobs.job = std::move(j);
  ss->jobs.jobSent = 0;
}

void Server::tutorialStep(const std::shared_ptr<session>& ss, double x, double y, double speed, const jobEvents& ev) {
  city::job& j = *ss->jobs.job;
  if (j.step >= 0 && static_cast<std::size_t>(j.step) < tutorial.Steps.size()) {
    const TutorialStep& st = tutorial.Steps[static_cast<std::size_t>(j.step)];
    // A step kind not listed below counts as done at once.
    bool done = true;
    if (st.Kind == "rob") {
      done = ev.robbed.contains(ss.get());
    } else if (st.Kind == "punch") {
      done = ev.punched.contains(ss.get());
    } else if (st.Kind == "drive_to") {
      // If nextStep found no address there is no target, and the step passes instead of blocking
      // the tutorial.
      done = !j.target || (std::hypot(j.tx - x, j.ty - y) <= jobs.TargetRadius && speed <= jobs.TargetMaxSpeed);
    } else if (st.Kind == "enter_car") {
      done = !ss->onFoot;
    } else if (st.Kind == "escape") {
      // An arrest since the step began restarts the chase: the new mark is stored first so it
      // counts once, then the wanted points are added again.
      if (ss->arrestedAt != j.arrests) {
        j.arrests = ss->arrestedAt;
        ss->wanted.points += st.Wanted;
        ss->wanted.level = levelOf(ss->wanted.points);
        j.notice = tr(ss.get(), std::string("You were arrested — try again"));
        ++j.sentStamp;
        done = false;
      } else {
        // A wanted level must have been seen before its absence counts as an escape; otherwise a
        // level still at 0 would finish the step at once.
        j.armed = j.armed || ss->wanted.level > 0;
        done = j.armed && ss->wanted.level == 0;
      }
    }
    if (!done) return;
  }
  nextStep(ss, x, y);
}

void Server::nextStep(const std::shared_ptr<session>& ss, double x, double y) {
  city::job& j = *ss->jobs.job;
  ++j.step;
  if (j.step < 0 || static_cast<std::size_t>(j.step) >= tutorial.Steps.size()) {
    // This destroys the job that j refers to, so nothing may use j afterwards.
    finishTutorial(ss, true);
    return;
  }
  const TutorialStep& st = tutorial.Steps[static_cast<std::size_t>(j.step)];
  const session* me = ss.get();
  j.text = tr(me, st.Text);
  // Target and armed belong to one step; left over, they would let the next one be judged by old
  // values.
  j.target = false;
  j.armed = false;
  ++j.sentStamp;
  if (st.Kind == "escape") {
    ss->wanted.points += st.Wanted;
    ss->wanted.level = levelOf(ss->wanted.points);
    j.arrests = ss->arrestedAt;
  } else if (st.Kind == "drive_to") {
    if (const Address* a = pickAddress(x, y, st.MinDist, st.MaxDist)) {
      const std::string place = tr(me, a->Text);
      const std::pair<std::string_view, std::string_view> with[] = {{"{address}", place}};
      j.text = fillIn(tr(me, st.Text), with);
      j.target = true;
      j.tx = a->X;
      j.ty = a->Y;
    }
  }
}

void Server::finishTutorial(const std::shared_ptr<session>& ss, bool completed) {
  ss->jobs.job.reset();
  const std::string& p = ss->player;
  const std::int64_t reward = tutorial.Reward;
  // A skip books its own key with a unit between system accounts, so it leaves a trace without
  // paying the player.
  if (!completed) {
    payOnce(ledger::Entry{"tutorial-skip:" + p, "tutorial skipped", {{"sys:jobs", -1}, {"sys:tutorial", 1}}, {}},
            [ss](const base::Result<void>& r) {
              if (r) ss->learned = true;
            });
    notify(ss, tr(ss.get(), std::string("Tutorial skipped")));
    return;
  }
  // A reward of 0 would be an invalid entry, and the tutorial would come back at every join:
  // nothing granted books the key between the system's own accounts.
  std::vector<ledger::Posting> postings{{"sys:jobs", -reward}, {ledger::Cash(p), reward}};
  if (reward <= 0) postings = {{"sys:jobs", -1}, {"sys:tutorial", 1}};
  const std::string notice =
      f(ss.get(), "Tutorial done! Reward $%d (once). Work: post offices — courier, phones — gangs", reward);
  // With no reward to confirm, the notice goes out at once and the callback below stays silent.
  if (reward <= 0) notify(ss, notice);
  payOnce(ledger::Entry{"tutorial:" + p, "tutorial", std::move(postings), {}},
          [this, ss, notice, reward](const base::Result<void>& r) {
            // Set before the connection test, so a player who left meanwhile still counts as
            // taught. A refused booking leaves learned unset.
            if (r) ss->learned = true;
            if (!connected(ss) || reward <= 0) return;
            notify(ss, r ? notice : tr(ss.get(), std::string("That didn't work, try again")));
          });
}

}  // namespace city
