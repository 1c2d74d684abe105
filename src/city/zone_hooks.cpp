// The zone's hooks for the weapon, fire and crime features: empty until those features come.
#include "city/zone.h"

namespace city {

void Zone::fire(const stepEnv&, Person&) {}
void Zone::carVolley(const stepEnv&, const city::volley&) {}
void Zone::hurtBy(const stepEnv&, const city::bang&) {}
void Zone::burnWith(const stepEnv&, const fireSpot&, double) {}
void Zone::doused(const stepEnv&, const city::douse&) {}
void Zone::burn(const stepEnv&, sim::Vitals&, double&, double) {}
void Zone::arrestOnFoot(const stepEnv&, traffic::Walker&, double) {}
void Zone::mug(const stepEnv&, traffic::Walker&, double) {}
void Zone::fight(const stepEnv&, traffic::Walker&, double) {}
void Zone::giveArms(const stepEnv&, const command&) {}
void Zone::stowArms(const stepEnv&, const command&) {}

}  // namespace city
