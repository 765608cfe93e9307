#pragma once
// Boost.Asio and Boost.Beast as this module uses them. <utility> first:
// Boost 1.74's awaitable uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
