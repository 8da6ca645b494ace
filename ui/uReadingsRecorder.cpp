/*
 * Writes stamped CSV rows to one file opened for appending. Open prepares the file, Append stamps
 * a block of rows and counts it as one display, and both send their text through Write, which
 * closes the file on failure. After that, Open must succeed again before more rows can be stored.
 */
#include "uReadingsRecorder.h"

#include <QFileInfo>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// "2027-01-04T21:41:10.123456Z"
std::string TimeStampNow()
{
    using namespace std::chrono;
    const auto Now = time_point_cast<microseconds>(system_clock::now());
    const std::time_t Seconds = system_clock::to_time_t(time_point_cast<seconds>(Now));
    // The part below one second comes from the same clock reading as the seconds, so the two
    // agree; 1234 prints as .001234.
    const long long Micro = (Now.time_since_epoch() % seconds(1)).count();
    std::tm Utc{};
    gmtime_r(&Seconds, &Utc);
    char Text[96];
    std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", Utc.tm_year + 1900,
                  Utc.tm_mon + 1, Utc.tm_mday, Utc.tm_hour, Utc.tm_min, Utc.tm_sec, Micro);
    return Text;
}

} // namespace

bool TReadingsRecorder::Open(const QString& Name, const std::string& Header, std::string& Error)
{
    Close();
    if (QFileInfo(Name).isDir()) {
        Error = "it is a folder";
        return false;
    }
    FFile.setFileName(Name);
    if (!FFile.open(QIODevice::WriteOnly | QIODevice::Append)) {
        Error = FFile.errorString().toStdString();
        return false;
    }
    if (FFile.size() == 0 && !Write("time," + Header, Error))
        return false;
    return true;
}

bool TReadingsRecorder::Append(const std::string& Rows, std::string& Error)
{
    // One stamp serves the whole block, so rows of one display share the same time.
    const std::string Stamp = TimeStampNow() + ",";
    std::string Text;
    std::size_t From = 0;
    while (From < Rows.size()) {
        std::size_t End = Rows.find('\n', From);
        End = End == std::string::npos ? Rows.size() : End + 1;
        Text += Stamp + Rows.substr(From, End - From);
        From = End;
    }
    if (!Write(Text, Error))
        return false;
    ++FDisplays;
    return true;
}

bool TReadingsRecorder::Write(const std::string& Text, std::string& Error)
{
    if (FFile.write(Text.data(), static_cast<qint64>(Text.size())) !=
            static_cast<qint64>(Text.size()) ||
        !FFile.flush()) {
        // The text is read before Close, which can reset it.
        Error = FFile.errorString().toStdString();
        Close();
        return false;
    }
    return true;
}

void TReadingsRecorder::Close()
{
    if (FFile.isOpen())
        FFile.close();
    FDisplays = 0;
}
