// Records chosen by pattern.
#include "select.h"

#include "os.h"

namespace varnelo::tool {

int SelectRecords(const Options &opt, const Catalogue &catalogue, std::vector<bool> *selected) {
    selected->assign(catalogue.count(), opt.patterns.empty());
    if (opt.patterns.empty()) return kOk;
    std::vector<RecordTags> tags;
    tags.reserve(catalogue.count());
    for (const CatalogueRecord &r : catalogue.records) tags.push_back(r.tags);
    const std::vector<std::string> names = ItemFileNames(tags);
    std::vector<bool> used(opt.patterns.size(), false);
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const std::string text = TagText(tags[i].maintype, kMainTypeBytes) + " " +
                                 TagText(tags[i].subtype, kSubTypeBytes);
        for (size_t p = 0; p < opt.patterns.size(); ++p) {
            const char *pattern = opt.patterns[p].c_str();
            if (os::MatchPattern(pattern, names[i].c_str()) || os::MatchPattern(pattern, text.c_str())) {
                (*selected)[i] = true;
                used[p] = true;
            }
        }
    }
    int code = kOk;
    for (size_t p = 0; p < opt.patterns.size(); ++p)
        if (!used[p]) code = Fail(kNoItem, "no record matches '%s'", opt.patterns[p].c_str());
    return code;
}

} // namespace varnelo::tool
