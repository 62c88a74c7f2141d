// varnelo list: the container's form, item count and records, from the
// tool's own reading of the header and the item table; with --sha256 every
// record is read through the reader as well, for its digest.
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "json_writer.h"
#include "listing.h"
#include "output.h"
#include "read_records.h"

namespace varnelo::tool {

// Prints the catalogue of the image, as a table or as JSON. Returns kOk;
// the catalogue's or the open's failure code when the file is no container,
// kFailure when the digests cannot be computed.
int RunList(Session &s) {
    const char *path = s.options->args[0].c_str();
    const char *name = s.options->image_name.c_str();
    const bool digests = s.options->sha256;
    Catalogue catalogue;
    RecordsRead read;
    std::vector<bool> only;
    if (digests) {
        Image image;
        if (const int code = s.OpenImage(path, &catalogue, &image); code != kOk) return code;
        int code = SelectedRecords(catalogue, *s.options, &only);
        if (code == kOk) code = ReadRecords(s, image.get(), catalogue, true, only, &read);
        if (code != kOk) return code;
    } else if (const int code = LoadCatalogue(path, name, &catalogue); code != kOk) {
        return code;
    } else if (const int selected = SelectedRecords(catalogue, *s.options, &only); selected != kOk) {
        return selected;
    }
    if (s.options->quiet) return kOk;
    auto shown = [&](uint32_t i) { return only[i]; };

    if (s.options->json) {
        // Each record is written as it comes, so that none is kept.
        JsonWriter json(stdout);
        json.BeginObject(JsonWriter::kLines);
        HeadJson(json, name, catalogue);
        json.Key("items");
        json.BeginArray(JsonWriter::kLines);
        for (uint32_t i = 0; i < catalogue.count(); ++i) {
            if (!shown(i)) continue;
            json.BeginObject(JsonWriter::kInline);
            RecordJson(json, catalogue, i);
            if (digests) DigestJson(json, read, i);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
        return FinishStdout(kOk);
    }

    std::fputs(HeadText(name, catalogue).c_str(), stdout);
    bool any = false, hidden = false;
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        if (!shown(i)) continue;
        any = true;
        if (!catalogue.Reachable(i)) hidden = true;
    }
    if (!any) return FinishStdout(kOk);
    std::vector<Table::Column> columns = {{"index", Table::kRight},   {"maintype", Table::kLeft},
                                          {"subtype", Table::kLeft},  {"filelen", Table::kRight},
                                          {"storelen", Table::kRight}, {"offset", Table::kLeft}};
    if (digests) columns.push_back({"sha256", Table::kLeft});
    columns.push_back({"name", Table::kLeft});
    if (hidden) columns.push_back({"note", Table::kLeft});
    // Two passes over the records, one for the widths and one for the lines,
    // so that no row is kept: the table's size is the archive's alone.
    Table table(columns);
    auto cells = [&](uint32_t i) {
        const CatalogueRecord r = catalogue.record(i);
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%08" PRIx32, r.offset);
        std::vector<std::string> row = {std::to_string(i), TagText(r.tags.maintype, kMainTypeBytes),
                                        TagText(r.tags.subtype, kSubTypeBytes), std::to_string(r.filelen),
                                        std::to_string(r.storelen), offset};
        if (digests) row.push_back(DigestCell(read, i));
        row.push_back(catalogue.FileName(i));
        row.push_back(HiddenText(catalogue, i));
        return row;
    };
    for (uint32_t i = 0; i < catalogue.count(); ++i)
        if (shown(i)) table.Measure(cells(i));
    std::fputs("\n", stdout);
    std::fputs(table.Heading().c_str(), stdout);
    for (uint32_t i = 0; i < catalogue.count(); ++i)
        if (shown(i)) std::fputs(table.Line(cells(i)).c_str(), stdout);
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
