// varnelo check: reads every record to its end and tells how each read:
// whether its bytes are all there and readable (the container has no
// checksum to test them against); with --sha256, each record's digest.
#include <cstdio>
#include <utility>

#include "check.h"
#include "cli.h"
#include "json_writer.h"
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
        // Errors only: a line for each record that did not read whole (those
        // left out are named together below); the exit code tells the rest.
        for (const CheckRow &row : report.rows) {
            if (row.result == RecordResult::kComplete || row.result == RecordResult::kLeftOut) continue;
            std::string result = ResultText(catalogue, row);
            if (const std::string notes = NoteText(catalogue, row); !notes.empty()) result += "; " + notes;
            Fail(kOk, "record %u (%s, '%s'): %s", row.index, QuotedTags(catalogue.record(row.index).tags).c_str(),
                 catalogue.FileName(row.index).c_str(), result.c_str());
        }
    } else if (s.options->json) {
        JsonWriter json(stdout);
        json.BeginObject(JsonWriter::kLines);
        HeadJson(json, name, catalogue);
        json.Key("items");
        json.BeginArray(JsonWriter::kLines);
        for (const CheckRow &row : report.rows) {
            json.BeginObject(JsonWriter::kInline);
            RecordJson(json, catalogue, row.index);
            json.Key("result");
            json.String(ResultName(row.result));
            json.Key("read");
            json.Number(row.read);
            json.Key("held");
            json.Number(row.held);
            json.Key("by_index");
            json.Bool(row.by_index && row.result != RecordResult::kLeftOut);
            json.Key("overlaps");
            if (row.overlaps < 0) json.Null();
            else json.Number(static_cast<uint64_t>(row.overlaps));
            json.Key("text");
            json.String(ResultText(catalogue, row));
            if (s.options->sha256) DigestJson(json, read, row.index);
            json.EndObject();
        }
        json.EndArray();
        json.Key("summary");
        json.BeginObject(JsonWriter::kInline);
        const std::pair<const char *, uint64_t> counts[] = {
            {"records", report.rows.size()},         {"complete", report.complete},
            {"cut_short", report.cut_short},         {"outside", report.outside},
            {"stored_short", report.stored_short},   {"read_errors", report.read_errors},
            {"left_out", report.left_out},           {"overlapping", report.overlapping},
        };
        for (const auto &[key, count] : counts) {
            json.Key(key);
            json.Number(count);
        }
        json.Key("whole");
        json.Bool(report.AllWhole());
        json.Key("text");
        json.String(SummaryText(report));
        json.EndObject();
        json.EndObject();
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
