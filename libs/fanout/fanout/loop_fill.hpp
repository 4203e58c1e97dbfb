#pragma once
// Which event loop a new player goes to. Players fill one loop before the next, so that a few
// hundred players and their publisher share one loop: every frame then wakes one thread, served
// in one pass with one read of the stream, rather than one wake-up and one read per loop. Once
// every loop is full, players go to the least loaded one. A loop's room is kept to a few hundred
// players: a thousand unheld players (each frame sent on its own) take most of a core.
#include <cstddef>
#include <span>

namespace ostrivel::fanout {

// What a loop carries before the next one takes players (a player counts one).
inline constexpr int kLoopRoom = 256;

// The loop for the next player, given each loop's load: the first that carries less than
// `room`, or the least loaded (the first of them on a tie) once none does.
inline std::size_t pick_loop(std::span<const int> loads, int room = kLoopRoom) {
  std::size_t least = 0;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    if (loads[i] < room) return i;
    if (loads[i] < loads[least]) least = i;
  }
  return least;
}

}  // namespace ostrivel::fanout
