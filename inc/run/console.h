/* The console moved to the report layer; kept for the tests that include it by its old name. */
#include "report/console.h"
