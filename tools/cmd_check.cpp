// varnelo check: reads every record to its end and tells how each read:
// whether its bytes are all there and readable (the container has no
// checksum to test them against); with --sha256, each record's digest.
#include <cstdio>

#include "check.h"
#include "cli.h"
#include "listing.h"
#include "output.h"
#include "read_records.h"

namespace varnelo::tool {

// Reads every record of the image to its end and prints a row for each and
// a summary. Returns kOk when every record read whole; kShortItem when one
// did not, kLeftOut when the only shortfall is records the plug-in cannot
// reach; the open's failure code otherwise.
int RunCheck(Session &s) {
    const char *path = s.options->args[0].c_str();
    const char *name = s.options->image_name.c_str();
    Catalogue catalogue;
    Image image;
    if (const int code = s.OpenImage(path, &catalogue, &image); code != kOk) return code;
    std::vector<bool> only;
    if (const int code = SelectedRecords(catalogue, *s.options, &only); code != kOk) return code;

    RecordsRead read;
    const int read_code = ReadRecords(s, image.get(), catalogue, s.options->sha256, only, &read);
    image.reset();
    if (read_code != kOk) return read_code;
    const CheckReport &report = read.report;

    if (s.options->quiet) {
        // Errors only: the exit code tells the rest.
    } else if (s.options->json) {
        std::string out = "{\n" + HeadJson(name, catalogue) + "  \"items\": [";
        std::fputs(out.c_str(), stdout);
        for (const CheckRow &row : report.rows) {
            out = (&row == &report.rows.front() ? "\n    {" : ",\n    {") + RecordJson(catalogue, row.index) +
                  ", \"result\": \"" + ResultName(row.result) + "\", \"read\": " + std::to_string(row.read) +
                  ", \"held\": " + std::to_string(row.held) + ", \"by_index\": " +
                  (row.by_index && row.result != RecordResult::kLeftOut ? "true" : "false") + ", \"overlaps\": " +
                  (row.overlaps < 0 ? std::string("null") : std::to_string(row.overlaps)) +
                  ", \"text\": " + JsonString(ResultText(catalogue, row)) +
                  (s.options->sha256 ? DigestJson(read, row.index) : std::string()) + "}";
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
        std::fputs(HeadText(name, catalogue).c_str(), stdout);
        if (!report.rows.empty()) {
            std::vector<Table::Column> columns = {{"index", Table::kRight},
                                                  {"maintype", Table::kLeft},
                                                  {"subtype", Table::kLeft},
                                                  {"filelen", Table::kRight}};
            if (s.options->sha256) columns.push_back({"sha256", Table::kLeft});
            columns.push_back({"result", Table::kLeft});
            Table table(columns);
            for (const CheckRow &row : report.rows) {
                const CatalogueRecord r = catalogue.record(row.index);
                std::string result = ResultText(catalogue, row);
                if (const std::string notes = NoteText(catalogue, row); !notes.empty()) result += "; " + notes;
                std::vector<std::string> cells = {std::to_string(row.index), TagText(r.tags.maintype, kMainTypeBytes),
                                                  TagText(r.tags.subtype, kSubTypeBytes), std::to_string(r.filelen)};
                if (s.options->sha256) cells.push_back(DigestCell(read, row.index));
                cells.push_back(result);
                table.Add(cells);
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
