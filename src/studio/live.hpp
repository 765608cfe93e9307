#pragma once
// Live decoding of a recording session: what its engine's messages show
// (the live source and its latest values, as "source" and "values"
// events), the writes the engine asks for, and the announcement of a
// freshly connected device to the engine.
//
// Everything here runs under the studio's mutex: the session is passed in
// and the events are only collected, to be emitted once it is released.
#include <vector>

#include <nlohmann/json.hpp>

#include "core/message.hpp"
#include "studio/session.hpp"

namespace ivra::studio {

// The device id under which a session's engine knows the connected device.
inline constexpr std::string_view kLiveDevice = "live";

// The engine write as the live task sends it: the characteristic as the
// engine gave it, the data read in pairs of characters from its start (an
// odd last character is ignored, a pair that is not a hex byte skipped).
PendingWrite write_of(const core::Write& write);

// Turns the engine's messages into the session's live state, appending a
// "source" event when the live source changes and a "values" event for
// values shown live. Only source_appeared and values messages count.
void live_messages(Session& session, std::vector<core::Message> messages, std::vector<nlohmann::json>& events);

// Announces the connected device to the session's engine under the id
// "live" at the session's time: its header's services and name, every
// connectable source chosen, their start writes queued in `pending`, the
// device connected. Nothing without an engine.
void prime_connected(Session& session, std::vector<nlohmann::json>& events);

// Ticks a recording session's engine at the session's time: its writes are
// queued in `pending`, its messages go to `live_messages`. Nothing for a
// session that is not recording or has no engine.
void tick_session(Session& session, std::vector<nlohmann::json>& events);

}  // namespace ivra::studio
