// A few threads kept for work that one listing splits among them: telling
// what each file of a large host directory holds. Part of the platform's
// insides.
#pragma once

#include <cstddef>
#include <functional>

namespace host {

// Calls each(i) for every i below count, on the calling thread and on at
// most helpers threads beside it, and returns when every call has.
void InParallel(std::size_t count, unsigned helpers, const std::function<void(std::size_t)>& each);

}  // namespace host
