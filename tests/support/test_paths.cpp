/*
 * Hands out the build's two folder macros through plain function calls.
 */
#include "support/test_paths.h"

namespace corvantis::test_paths {

const char* fixtures() { return CORVANTIS_FIXTURES_DIR; }
const char* tmp() { return CORVANTIS_TEST_TMP_DIR; }

}  // namespace corvantis::test_paths
