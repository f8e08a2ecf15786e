// Boost.URL is header-only in this Boost; its compiled part lives in exactly one object file of
// the project, this one.
#include <boost/url/src.hpp>
