#pragma once
// A label's text and its colour, as the views' text rules give them.
#include <string>

namespace corvantis::gui {

struct Cell {
  std::string text;
  std::string colour;
};

}  // namespace corvantis::gui
