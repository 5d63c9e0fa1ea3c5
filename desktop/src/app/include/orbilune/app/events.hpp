// The node's events applied to the application state, on the thread
// "orbilune-events".
#pragma once

#include <orbilune_core/channel.hpp>
#include <orbilune_core/types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilune {

struct Shared;

class StopSignal;
class WorkerThread;

// Starts the thread "orbilune-events" running run_event_pump on `worker`,
// whose owner stops and joins it. Ends the program with "spawn event thread"
// when the thread cannot start. `shared` must outlive the thread.
void start_event_thread(WorkerThread& worker, Shared& shared,
                        orbilune_core::Receiver<orbilune_core::types::Event> events);

// Applies the events in order until the channel closes or the stop comes;
// the event under way is applied whole first. A change of status is pushed
// to the pages at once; a burst of phone reports (statistics, screen,
// round-trip times) is pushed as one snapshot at most every 50 ms.
void run_event_pump(Shared& shared, orbilune_core::Receiver<orbilune_core::types::Event> events,
                    const StopSignal& stop);

// The title of the pairing request's notification, withdrawn when the
// request ends.
inline constexpr std::string_view kPairNotificationTitle = "Connection request";

// Applies one event; emits a snapshot after every event but Video, Audio,
// Input and Congestion.
void handle_core_event(Shared& shared, orbilune_core::types::Event event);

// Enters the "error" status; emits nothing (callers do).
void set_error(Shared& shared, std::string_view code, std::string_view detail);

// The quality label of a phone screen: "1080p", "720p", "{short side}p" or "—".
std::string quality_label(std::uint32_t w, std::uint32_t h);

// ORBILUNE_DEV_AUTO_ACCEPT_MS: a whole decimal u64 with an optional "+".
std::optional<std::uint64_t> parse_auto_accept_ms(std::optional<std::string_view> value);

// Runs the auto-accept with `trust` set; the connection commands' owner
// registers it so that this layer needs no link to them.
using AcceptPairFn = void (*)(Shared& shared, bool trust);
void set_auto_accept_handler(Shared& shared, AcceptPairFn fn);

}  // namespace orbilune
