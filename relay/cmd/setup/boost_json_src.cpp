// Boost.JSON is used header-only; the tool compiles its out-of-line parts
// here, once, so that it links no library of the service.
#include <boost/json/src.hpp>
