// The HTML page of a run's figures: one file that holds everything it shows
// (inline CSS and SVG charts, no script), and fetches nothing from anywhere.
#pragma once

#include <string>
#include <vector>

#include "report/figures.h"

namespace report {

// Text for HTML, in an element or an attribute's quotes.
std::string Escaped(const std::string& text);

// The whole page.
std::string PageOf(const Run& run);

// How many rows a chart shows at most; a table under it lists every one.
inline constexpr std::size_t ChartRows = 30;

// Writes page to path anew: a new file beside it, flushed, then renamed over
// it, so that no reader ever finds half a page. "-" writes standard output.
bool WritePage(const std::string& path, const std::string& page, std::string& error);

}  // namespace report
