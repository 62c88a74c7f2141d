import varnelo

with varnelo.open("sample.img") as archive:      # a path, or the bytes
    for record in archive.records:
        print(record.index, record.text, record.filelen, record.check)
    data = archive.read(archive.find("NOTES", "readme"))
    print(len(data), "bytes")
    print(archive.names())                        # the file names, as zipfile's namelist()
    archive.extract("NOTES.readme", "one")        # one record, by name, index or Record
    archive.extract_all("out", patterns=["NOTES *"])  # the tool's names, patterns and rules
