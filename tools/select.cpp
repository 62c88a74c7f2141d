// Records chosen by pattern.
#include "select.h"

#include "os.h"

namespace varnelo::tool {

int SelectRecords(const Options &opt, const Catalogue &catalogue, std::vector<bool> *selected) {
    selected->assign(catalogue.count(), opt.patterns.empty());
    if (opt.patterns.empty()) return kOk;
    // Patterns match characters of the user's character set, as a shell's do.
    os::UseLocaleCharacterSet();
    std::vector<bool> used(opt.patterns.size(), false);
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const RecordTags tags = catalogue.record(i).tags;
        const std::string name = catalogue.FileName(i);
        // An empty name is taken for a failed allocation; selected may then be filled in part.
        if (name.empty()) return Fail(kFailure, "out of memory");
        const std::string text = TagText(tags.maintype, kMainTypeBytes) + " " + TagText(tags.subtype, kSubTypeBytes);
        // Runs on after a match, as every pattern that selects something has to be marked in used.
        for (size_t p = 0; p < opt.patterns.size(); ++p) {
            const char *pattern = opt.patterns[p].c_str();
            if (os::MatchPattern(pattern, name.c_str()) || os::MatchPattern(pattern, text.c_str())) {
                (*selected)[i] = true;
                used[p] = true;
            }
        }
    }
    int code = kOk;
    // Each pattern left idle gets its own message, and one is enough to make the result kNoItem;
    // the flags in selected are complete all the same.
    for (size_t p = 0; p < opt.patterns.size(); ++p)
        if (!used[p]) code = Fail(kNoItem, "no record matches '%s'", opt.patterns[p].c_str());
    return code;
}

} // namespace varnelo::tool
