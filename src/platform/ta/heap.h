#pragma once
// The heap that the indicators' allocator setting keeps (column.cpp).

namespace corvantis::ta {

// Gives the heap that is free now back to the system, the part the setting
// keeps for reuse too: for a caller that has just dropped much memory that
// no call soon reuses (a report of 100,000 trades). The next long series
// faults its pages in again. (glibc keeps the free top of a thread's own
// arena: the next large block of that thread reuses it.)
void give_back_free_heap();

}  // namespace corvantis::ta
