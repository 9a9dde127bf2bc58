#include "platform/mt5/terminal.h"

#include "sender.inl"
