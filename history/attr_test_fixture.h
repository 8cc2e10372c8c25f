// Moved to tests/support/attr_test_fixture.h (a test header); kept so that tests that still
// include it by this name build.
#include "tests/support/attr_test_fixture.h"
