#pragma once
// The groups of the studio's API. Each group (routes_{group}.cpp) gives
// its rows of the route table, in order; `router` lists the groups. A
// handler only adapts: it takes what its route read and answers with what
// the group's operations ({group}.hpp) give.
//
// JSON views: the JSON form of a type lives beside the type (session_json
// in session.hpp, device_rows in devices.hpp, propose_json in
// requests.hpp); an operation composes views into its reply, and a view
// made only for one reply (registry_json) lives with that operation.
#include <vector>

#include "studio/route.hpp"

namespace ivra::studio {

// The page files: GET of each file of the generated page table.
std::vector<Route> page_routes();

// The studio's state: the event stream, the state summary, the devices in range.
std::vector<Route> state_routes();

// The session and its recording: choosing a device or a capture file,
// starting and stopping a recording, writing to the connected device.
std::vector<Route> session_routes();

// Captures: the session's capture as JSON and as a file, the recordings on
// disk listed and downloaded by name, and an upload opened as the session.
std::vector<Route> capture_routes();

// What the person saw on the device's display: notes and confirmations.
std::vector<Route> note_routes();

// Analyses of the session's capture: an expression as a series, the
// byte-position solver, and the registry tables that already decode it.
std::vector<Route> analysis_routes();

// Writing a table: a new registry field, a design turned into a draft, a
// table text checked on the session's capture and saved with it.
std::vector<Route> table_routes();

}  // namespace ivra::studio
