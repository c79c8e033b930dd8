#include "annotation_table.h"

#include "wreckhandler.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>

// Design: open addressing over a fixed array. Updating an existing name
// takes only that slot's sequence counter, so threads setting different
// names do not meet. Adding or removing a name also holds a mutex, which
// keeps a name in one slot only; the crash path never takes it. Slots go
// from unused to used to removed and back to used, never to unused again,
// so a lookup may stop at the first unused slot of its probe sequence.

namespace {

constexpr size_t kSlots = WH_MAX_ANNOTATIONS;
constexpr size_t kNameWords = (WH_MAX_NAME_LENGTH + 1) / 8;
constexpr size_t kValueWords = (WH_MAX_VALUE_LENGTH + 1) / 8;
static_assert((WH_MAX_NAME_LENGTH + 1) % 8 == 0 && (WH_MAX_VALUE_LENGTH + 1) % 8 == 0, "whole words");

enum : uint32_t { kUnused = 0, kUsed = 1, kRemoved = 2 };

// Every field is read by the crash path while a writer may be storing it,
// hence atomics throughout (relaxed; the sequence counter orders them).
struct alignas(64) Slot {
  std::atomic<uint32_t> sequence;
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> nameLength;
  std::atomic<uint32_t> valueLength;
  std::atomic<uint64_t> name[kNameWords];
  std::atomic<uint64_t> value[kValueWords];
};

Slot slots[kSlots];
std::mutex membership;

struct Packed {
  uint64_t words[kValueWords];
  size_t length;
};

void Pack(const char* text, size_t length, Packed& out) {
  size_t words = length / 8 + 1;  // room for the zero padding
  out.words[words - 1] = 0;
  std::memcpy(out.words, text, length);
  out.length = length;
}

size_t Hash(const char* name, size_t length) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<uint8_t>(name[i])) * 16777619u;
  return h % kSlots;
}

void Pause(unsigned attempt) {
  if (attempt > 64) sched_yield();
}

uint32_t Lock(Slot& slot) {
  for (unsigned attempt = 0;; ++attempt) {
    uint32_t s = slot.sequence.load(std::memory_order_relaxed);
    if ((s & 1) == 0 && slot.sequence.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) {
      // Stores below must not be seen before the counter turned odd.
      std::atomic_thread_fence(std::memory_order_release);
      return s;
    }
    Pause(attempt);
  }
}

void Unlock(Slot& slot, uint32_t before) { slot.sequence.store(before + 2, std::memory_order_release); }

bool HoldsName(const Slot& slot, const Packed& name) {
  if (slot.state.load(std::memory_order_relaxed) != kUsed ||
      slot.nameLength.load(std::memory_order_relaxed) != name.length)
    return false;
  for (size_t w = 0; w < name.length / 8 + 1; ++w)
    if (slot.name[w].load(std::memory_order_relaxed) != name.words[w]) return false;
  return true;
}

void StoreValue(Slot& slot, const Packed& value) {
  for (size_t w = 0; w < value.length / 8 + 1; ++w) slot.value[w].store(value.words[w], std::memory_order_relaxed);
  slot.valueLength.store(static_cast<uint32_t>(value.length), std::memory_order_relaxed);
}

// Replaces the value if the probe sequence holds the name; with
// takeFree, else claims the first free slot for it.
enum class Outcome { Done, NotFound, Full };
Outcome Store(const Packed& name, const Packed* value, bool takeFree) {
  size_t start = Hash(reinterpret_cast<const char*>(name.words), name.length);
  Slot* free = nullptr;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots[(start + i) % kSlots];
    uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state != kUsed) {
      if (free == nullptr) free = &slot;
      if (state == kUnused) break;
      continue;
    }
    // A look without the lock first, so that lookups passing a slot do not
    // take it (and bounce its cache line between threads); the lock then
    // confirms.
    if (!HoldsName(slot, name)) continue;
    uint32_t before = Lock(slot);
    bool match = HoldsName(slot, name);
    if (match) {
      if (value != nullptr) StoreValue(slot, *value);
      else slot.state.store(kRemoved, std::memory_order_relaxed);
    }
    Unlock(slot, before);
    if (match) return Outcome::Done;
  }
  if (!takeFree) return Outcome::NotFound;
  if (free == nullptr) return Outcome::Full;
  uint32_t before = Lock(*free);
  for (size_t w = 0; w < name.length / 8 + 1; ++w) free->name[w].store(name.words[w], std::memory_order_relaxed);
  free->nameLength.store(static_cast<uint32_t>(name.length), std::memory_order_relaxed);
  StoreValue(*free, *value);
  free->state.store(kUsed, std::memory_order_relaxed);
  Unlock(*free, before);
  return Outcome::Done;
}

int CheckName(const char* name, Packed& packed) {
  if (name == nullptr || *name == '\0') return EINVAL;
  size_t length = strnlen(name, WH_MAX_NAME_LENGTH + 1);
  if (length > WH_MAX_NAME_LENGTH) return E2BIG;
  if (std::strcmp(name, "CrashTime") == 0) return EINVAL;  // the handler's own
  Pack(name, length, packed);
  return 0;
}

}  // namespace

int SetAnnotation(const char* name, const char* value) {
  Packed packedName, packedValue;
  if (int error = CheckName(name, packedName)) return error;
  if (value == nullptr) return EINVAL;
  size_t length = strnlen(value, WH_MAX_VALUE_LENGTH + 1);
  if (length > WH_MAX_VALUE_LENGTH) return E2BIG;
  Pack(value, length, packedValue);
  if (Store(packedName, &packedValue, false) == Outcome::Done) return 0;
  std::lock_guard<std::mutex> hold(membership);
  return Store(packedName, &packedValue, true) == Outcome::Done ? 0 : E2BIG;
}

int RemoveAnnotation(const char* name) {
  Packed packedName;
  if (int error = CheckName(name, packedName)) return error == E2BIG ? ENOENT : error;
  std::lock_guard<std::mutex> hold(membership);
  return Store(packedName, nullptr, false) == Outcome::Done ? 0 : ENOENT;
}

void ClearAnnotations() {
  std::lock_guard<std::mutex> hold(membership);
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_relaxed) != kUsed) continue;
    uint32_t before = Lock(slot);
    slot.state.store(kRemoved, std::memory_order_relaxed);
    Unlock(slot, before);
  }
}

void VisitAnnotations(AnnotationVisitor visit, void* context) {
  uint64_t name[kNameWords];
  uint64_t value[kValueWords];
  for (Slot& slot : slots) {
    // About 100 ms for a writer to finish before the slot is left out.
    for (unsigned attempt = 0; attempt < 2000; ++attempt) {
      uint32_t before = slot.sequence.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        uint32_t state = slot.state.load(std::memory_order_relaxed);
        uint32_t nameLength = slot.nameLength.load(std::memory_order_relaxed);
        uint32_t valueLength = slot.valueLength.load(std::memory_order_relaxed);
        bool sane = nameLength <= WH_MAX_NAME_LENGTH && valueLength <= WH_MAX_VALUE_LENGTH;
        if (state == kUsed && sane) {
          for (size_t w = 0; w < nameLength / 8 + 1; ++w) name[w] = slot.name[w].load(std::memory_order_relaxed);
          for (size_t w = 0; w < valueLength / 8 + 1; ++w) value[w] = slot.value[w].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) == before) {
          if (state == kUsed && sane)
            visit(reinterpret_cast<const char*>(name), nameLength, reinterpret_cast<const char*>(value), valueLength,
                  context);
          break;
        }
      }
      if (attempt >= 100) {
        struct timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
      }
    }
  }
}
