// TReadingsRecorder: every display appended to a CSV file as it is made,
// each row led by the time it was written (UTC, microseconds), and flushed
// at once, so that a long measurement loses nothing when the program ends.
//
// GUI thread only (one recorder, one file).
#pragma once

#include <QFile>
#include <QString>

#include <string>

class TReadingsRecorder
{
public:
    // Opens Name for appending; a new or empty file gets the header
    // "time," + Header. False, with Error saying why, for a folder or a
    // file that cannot be opened or written.
    bool Open(const QString& Name, const std::string& Header, std::string& Error);
    // Appends Rows (lines ending with "\n"), each led by the time stamp of
    // now, and flushes. False, with Error saying why: the file is closed.
    bool Append(const std::string& Rows, std::string& Error);
    void Close();
    bool IsOpen() const { return FFile.isOpen(); }
    QString FileName() const { return FFile.fileName(); }
    int Displays() const { return FDisplays; }

private:
    bool Write(const std::string& Text, std::string& Error);

    QFile FFile;
    int FDisplays = 0;
};
