// The services' error texts cover the codes the ALSA backend returns, so a
// failing card gives a log line with a reason.
#include "alsa/uAlsaBackend.h"
#include "mmsystem.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(AlsaErrorText, WaveServices_GiveTheBackendTextForItsCodes)
{
    const MMRESULT code = vornik::platform::ALSAERR_BASE + EIO;
    for (auto get : {&waveInGetErrorTextA, &waveOutGetErrorTextA}) {
        char text[MAXERRORLENGTH];
        std::memset(text, 'x', sizeof text);
        ASSERT_EQ(get(code, text, sizeof text), MMSYSERR_NOERROR);
        const std::string s(text);
        EXPECT_LT(s.size(), MAXERRORLENGTH);
        EXPECT_EQ(s.rfind("ALSA: ", 0), 0u) << s;
    }
}

TEST(AlsaErrorText, ShortBuffer_IsTruncatedAndTerminated)
{
    char text[8];
    ASSERT_EQ(waveInGetErrorTextA(vornik::platform::ALSAERR_BASE + EIO, text, sizeof text),
              MMSYSERR_NOERROR);
    EXPECT_EQ(std::string(text), "ALSA: I");
}
