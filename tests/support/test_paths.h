#pragma once
// Where the tests find their fixtures and keep their scratch folders. Every
// test file sees these (the build includes this header first): the folders
// are the checkout's and the build's, known to one compiled file only, so
// that the test objects of two checkouts are the same and the compiler cache
// serves both.
namespace corvantis::test_paths {
const char* fixtures();  // tests/fixtures of the checkout
const char* tmp();       // test-tmp of the build folder
}  // namespace corvantis::test_paths

#define CORVANTIS_FIXTURES (::corvantis::test_paths::fixtures())
#define CORVANTIS_TEST_TMP (::corvantis::test_paths::tmp())
