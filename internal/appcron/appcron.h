#pragma once
#include "framework/core/app.h"
namespace tavix::appcron {
void Register(qs::core::App& app);
}
