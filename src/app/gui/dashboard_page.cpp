#include "app/gui/dashboard_page.h"

// The interface is defined in the header; this file gives its Qt type
// information a home.
