// order_send named in a comment and in text is no use of it.
#include <cstdio>

#include "platform/mt5/terminal.h"

void words() { std::puts("order_send is called by the order road alone"); }
