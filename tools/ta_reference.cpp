// ta_reference INPUT.csv
//
// Reads bars (time, open, high, low, close, tick_volume, ...) and prints the
// indicator columns of TA-Lib's reference table for them, in the same layout:
// same header, empty cells during warm-up, 17 significant digits.
#include <cstdio>
#include <exception>
#include <iostream>

#include "platform/ta/csv.h"
#include "platform/ta/reference.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ta_reference INPUT.csv\n");
    return 2;
  }
  try {
    const corvantis::ta::Table bars = corvantis::ta::read_csv_file(argv[1]);
    corvantis::ta::write_csv(std::cout, corvantis::ta::reference_columns(bars));
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr, "ta_reference: could not write the output\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ta_reference: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
