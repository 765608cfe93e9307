#pragma once
// The groups of the studio's API. Each group gives its rows of the route
// table, in order; `router` lists the groups. A handler only adapts: it
// reads what its route gives and hands it to the group's operations
// (state.hpp, ...), whose JSON it answers with.
#include <vector>

#include "studio/router.hpp"

namespace ivra::studio {

// The page files: GET of each file of the generated page table.
std::vector<Route> page_routes();

// The studio's state: the event stream, the state summary, the devices in range.
std::vector<Route> state_routes();

}  // namespace ivra::studio
