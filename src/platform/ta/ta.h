#pragma once
// Everything of the indicator and table library.
#include "platform/ta/column.h"
#include "platform/ta/csv.h"
#include "platform/ta/indicators.h"
#include "platform/ta/reference.h"
#include "platform/ta/rolling.h"
#include "platform/ta/table.h"
