// The server's snapshot: the player's own state and up to 64 slotted entities, each record
// full or delta-coded against the snapshot the client acknowledged.
//
// Body (little-endian): a 76-byte header (Tick, Baseline, AckInput, the own state, count),
// then count records. A full record is 21 bytes: u8 slot, u8 1, u32 ID, u8 Kind, u8 Model,
// u8 Flags, u8 Durability, u16 Sides, i32 X, i32 Y, u8 H. A delta record is u8 slot, u8 mask
// (bit 0 clear), then i8 dx, i8 dy when maskPos; u8 H when maskHead; u8 Flags, u8
// Durability, u16 Sides when maskStatus. A delta takes ID, Kind, Model and every absent part
// from the record of the same slot in the snapshot whose Tick is Baseline.
//
// The encoder keeps no state and writes only the buffer and table it is given, so encoders
// run in parallel for different sessions; with its buffer warm it allocates nothing. A body
// never passes MaxPayload bytes: records that do not fit are left out, and not marked sent.
// SnapshotReader is the client's side of the same tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "wire/errors.h"

namespace wire {

inline constexpr std::size_t MaxSlots = 64;
inline constexpr std::size_t headerSize = 76;
inline constexpr std::size_t fullSize = 21;
// MaxPacket 1200 less the datagram and message headers: a snapshot alone always fits.
inline constexpr std::size_t MaxPayload = 1188;

// Entity kinds.
inline constexpr std::uint8_t KindCar = 1;
inline constexpr std::uint8_t KindPerson = 2;
inline constexpr std::uint8_t KindMoney = 3;
inline constexpr std::uint8_t KindArms = 4;
inline constexpr std::uint8_t KindShot = 5;
inline constexpr std::uint8_t KindMissile = 6;
inline constexpr std::uint8_t KindFire = 7;

// Record mask bits.
inline constexpr std::uint8_t maskFull = 1;
inline constexpr std::uint8_t maskPos = 2;
inline constexpr std::uint8_t maskHead = 4;
inline constexpr std::uint8_t maskStatus = 8;

// Flags of a car.
inline constexpr std::uint8_t FlagRaised = 0x01;
inline constexpr std::uint8_t FlagBurning = 0x02;
inline constexpr std::uint8_t FlagWreck = 0x04;
inline constexpr std::uint8_t FlagSiren = 0x08;
inline constexpr std::uint8_t FlagUpperCar = 0x10;
inline constexpr std::uint8_t FlagHorn = 0x20;
inline constexpr std::uint8_t FlagFlash = 0x40;
inline constexpr std::uint8_t FlagLightsOff = 0x80;
// Flags of a person.
inline constexpr std::uint8_t FlagHail = 0x01;
inline constexpr std::uint8_t FlagDown = 0x02;
inline constexpr std::uint8_t FlagDead = 0x04;
inline constexpr std::uint8_t FlagSwing = 0x08;
inline constexpr std::uint8_t FlagHit = 0x10;
inline constexpr std::uint8_t FlagAir = 0x20;
inline constexpr std::uint8_t FlagShot = 0x40;
inline constexpr std::uint8_t FlagUpperPerson = 0x80;
// Flags of a missile.
inline constexpr std::uint8_t FlagBoom = 0x01;

struct OwnSlot {
  std::uint8_t Weapon = 0;
  std::uint16_t Ammo = 0;
  bool operator==(const OwnSlot&) const = default;
};

// The player's own state, in the header's order.
struct Own {
  double X = 0, Y = 0, H = 0;
  float VX = 0, VY = 0, Durability = 0;
  std::uint32_t ID = 0;
  std::uint8_t Model = 0, Health = 0;
  std::uint32_t Cash = 0;
  std::uint8_t Robbing = 0;
  float Air = 0;
  std::uint8_t Wanted = 0;
  bool Raised = false, OnFoot = false, Robbed = false, Upper = false, Passenger = false;
  std::uint8_t Sel = 0;
  std::array<OwnSlot, 2> Slots{};
  std::uint8_t Shots = 0;
  std::uint16_t Shot = 0;
  bool operator==(const Own&) const = default;
};

// One entity as the wire carries it; X and Y in 1/64 map unit, H in 1/256 turn.
struct Entity {
  std::uint32_t ID = 0;
  std::uint8_t Kind = 0, Model = 0, Flags = 0, Durability = 0;
  std::uint16_t Sides = 0;
  std::int32_t X = 0, Y = 0;
  std::uint8_t H = 0;
  bool operator==(const Entity&) const = default;
};

struct Slotted : Entity {
  std::uint8_t Slot = 0;
  bool operator==(const Slotted&) const = default;
};

// What one snapshot carried, slot by slot. Reset clears only the marks.
struct Table {
  std::array<bool, MaxSlots> Has{};
  std::array<Entity, MaxSlots> E{};

  void Reset() { Has.fill(false); }
  void Set(std::size_t slot, const Entity& e) {
    Has[slot] = true;
    E[slot] = e;
  }
  // The entity of a marked slot; nullptr when unmarked or past the last slot.
  const Entity* Get(std::size_t slot) const { return slot < MaxSlots && Has[slot] ? &E[slot] : nullptr; }
};

struct Snapshot {
  std::uint32_t Tick = 0;
  std::uint32_t Baseline = 0;  // written as 0 when the encoder is given no base
  std::uint32_t AckInput = 0;
  wire::Own Own;
  std::span<const Slotted> Entities;
};

// Writes the body into buf (from its start, keeping its storage) and marks in out the slots
// sent; returns the body.
std::span<const std::uint8_t> EncodeSnapshot(std::vector<std::uint8_t>& buf, const Snapshot& s, const Table* base,
                                             Table& out);

// Appends one record: a delta when base holds the slot with the same ID, Kind and Model and
// the move is within -128..127 on both axes, else a full record.
void appendRecord(std::vector<std::uint8_t>& b, const Slotted& se, const Table* base);

// One snapshot as a client reads it.
struct SnapshotView {
  std::uint32_t Tick = 0;
  std::uint32_t Baseline = 0;
  std::uint32_t AckInput = 0;
  wire::Own Own;
  std::vector<Slotted> Entities;  // in record order; storage reused from read to read
};

// The client's side: keeps the tables of the snapshots it read lately, by tick, as the server
// keeps its history, and rebuilds delta records against them.
class SnapshotReader {
 public:
  // Ticks kept; the server deltas only against one of its own 32 newest.
  static constexpr std::size_t historySize = 32;

  // Decodes one body into out and keeps its table under its Tick. ErrShort for a body cut
  // short, ErrBadRecord for a malformed record, ErrNoBaseline for a delta this reader cannot
  // rebuild; on failure nothing is kept.
  base::Result<void> Read(std::span<const std::uint8_t> b, SnapshotView& out);

  // The table of the snapshot of this tick, when still kept.
  const Table* Find(std::uint32_t tick) const;

 private:
  struct Kept {
    std::uint32_t tick = 0;
    bool valid = false;
    Table table;
  };
  std::array<Kept, historySize> kept_{};
  Table scratch_;
};

}  // namespace wire
