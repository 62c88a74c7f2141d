/*
 * Keeps captured texts in one process-wide list that all DebugCapture objects share. A mutex
 * guards it because texts can arrive from several threads, and readers get a copy.
 */
#include "support/capture_store.h"

#include <mutex>

namespace varnelo::testing {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_texts;
} // namespace

void StoreText(const char *text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_texts.emplace_back(text);
}

std::vector<std::string> StoredTexts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_texts;
}

void ClearStore() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_texts.clear();
}

std::vector<std::string> DebugCapture::texts() const { return StoredTexts(); }
void DebugCapture::clear() { ClearStore(); }

} // namespace varnelo::testing
