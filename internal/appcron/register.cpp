#include "internal/appcron/appcron.h"
namespace tavix::appcron { void Register(qs::core::App&) {} }
