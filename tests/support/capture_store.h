// The process-wide store behind DebugCapture.
#pragma once

#include <string>
#include <vector>

#include "support/capture.h"

namespace varnelo::testing {
void StoreText(const char *text);
std::vector<std::string> StoredTexts();
void ClearStore();
} // namespace varnelo::testing
