// varnelo check: reads every record to its end and tells how each read.
#include <cstdio>

#include "check.h"
#include "cli.h"
#include "listing.h"
#include "output.h"
#include "progress.h"
#include "os.h"

namespace varnelo::tool {

// Reads every record of the image to its end and prints a row for each and
// a summary. Returns kOk when every record read whole; kShortItem when one
// did not, kLeftOut when the only shortfall is records the plug-in cannot
// reach; the open's failure code otherwise.
int RunCheck(Session &s) {
    const char *path = s.options->args[0].c_str();
    const ImageOps &ops = *s.reader.ops;
    Catalogue catalogue;
    ImageHandle *image = nullptr;
    if (const int code = s.OpenImage(path, &catalogue, &image); code != kOk) return code;

    uint64_t total = 0;
    for (const CatalogueRecord &r : catalogue.records) total += r.filelen;
    Progress progress(os::StderrIsTerminal() && !s.options->trace, total, stderr, os::StderrColumns);
    ItemHandle *item = nullptr;
    RecordReading reading;
    reading.by_index = s.BuiltIn();
    reading.open = [&](uint32_t index, bool) {
        item = s.OpenRecord(image, catalogue, index);
        return item != nullptr;
    };
    reading.read = [&](uint8_t *buffer, uint32_t length) {
        return ops.Img_ReadItemData(image, item, buffer, length);
    };
    reading.close = [&] {
        ops.Img_CloseItem(image, item);
        item = nullptr;
    };
    reading.progress = [&](uint64_t bytes) { progress.Add(bytes); };
    const CheckReport report = CheckRecords(catalogue, reading, s.buffer.data.get(), kReadBytes);
    progress.Finish();
    ops.Img_Close(image);

    if (s.options->json) {
        std::string out = "{\n" + HeadJson(path, catalogue) + "  \"items\": [";
        std::fputs(out.c_str(), stdout);
        for (const CheckRow &row : report.rows) {
            out = (row.index == 0 ? "\n    {" : ",\n    {") + RecordJson(catalogue, row.index) +
                  ", \"result\": \"" + ResultName(row.result) + "\", \"read\": " + std::to_string(row.read) +
                  ", \"held\": " + std::to_string(row.held) + ", \"by_index\": " +
                  (row.by_index && row.result != RecordResult::kLeftOut ? "true" : "false") + ", \"overlaps\": " +
                  (row.overlaps < 0 ? std::string("null") : std::to_string(row.overlaps)) +
                  ", \"text\": " + JsonString(ResultText(catalogue, row)) + "}";
            std::fputs(out.c_str(), stdout);
        }
        out = std::string(report.rows.empty() ? "]" : "\n  ]") + ",\n  \"summary\": {\"records\": " +
              std::to_string(report.rows.size()) + ", \"complete\": " + std::to_string(report.complete) +
              ", \"cut_short\": " + std::to_string(report.cut_short) + ", \"outside\": " +
              std::to_string(report.outside) + ", \"stored_short\": " + std::to_string(report.stored_short) +
              ", \"read_errors\": " + std::to_string(report.read_errors) + ", \"left_out\": " +
              std::to_string(report.left_out) + ", \"overlapping\": " + std::to_string(report.overlapping) +
              ", \"whole\": " + (report.AllWhole() ? "true" : "false") + ", \"text\": " +
              JsonString(SummaryText(report)) + "}\n}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::fputs(HeadText(path, catalogue).c_str(), stdout);
        if (!report.rows.empty()) {
            Table table({{"index", Table::kRight},
                         {"maintype", Table::kLeft},
                         {"subtype", Table::kLeft},
                         {"filelen", Table::kRight},
                         {"result", Table::kLeft}});
            for (const CheckRow &row : report.rows) {
                const CatalogueRecord &r = catalogue.records[row.index];
                std::string result = ResultText(catalogue, row);
                if (const std::string notes = NoteText(catalogue, row); !notes.empty()) result += "; " + notes;
                table.Add({std::to_string(row.index), TagText(r.tags.maintype, kMainTypeBytes),
                           TagText(r.tags.subtype, kSubTypeBytes), std::to_string(r.filelen), result});
            }
            std::fputs("\n", stdout);
            std::fputs(table.Text().c_str(), stdout);
        }
        std::fputs("\n", stdout);
        std::fputs((SummaryText(report) + "\n").c_str(), stdout);
    }

    int code = kOk;
    if (!report.AllWhole()) code = report.complete + report.left_out == report.rows.size() ? kLeftOut : kShortItem;
    code = FinishStdout(code);
    if (report.left_out > 0) {
        // The first twenty by index, then how many more.
        std::string which;
        uint32_t named = 0;
        for (const CheckRow &row : report.rows) {
            if (row.result != RecordResult::kLeftOut) continue;
            if (named++ < 20) which += (which.empty() ? "" : ", ") + std::to_string(row.index);
        }
        if (named > 20) which += " and " + std::to_string(named - 20) + " more";
        Fail(kLeftOut, "records left out: not reachable through the plug-in: %s", which.c_str());
    }
    return code;
}

} // namespace varnelo::tool
