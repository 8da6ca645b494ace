// The ALSA backend on a machine without any sound system (no card, no sound
// server): no devices, no mixers, and not a word on stderr.
#include "uAlsaBackend.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

TEST(AlsaWithoutSound, Create_HasNoDevicesAndPrintsNothing)
{
    int Card = -1;
    if (snd_card_next(&Card) >= 0 && Card >= 0)
        GTEST_SKIP() << "this machine has a sound card";
    char Template[] = "/tmp/vornik-nosound-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    const std::string Dir = Template;
    // No sound server to be found, and no user configuration.
    setenv("HOME", Dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", Dir.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", Dir.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + Dir + "/none").c_str(), 1);
    setenv("PULSE_NO_AUTOSPAWN", "1", 1);
    snd_config_update_free_global();

    // Everything written to stderr while the backend is made and asked.
    const std::string Log = Dir + "/stderr.txt";
    std::fflush(stderr);
    const int Saved = dup(2);
    const int Fd = open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(Fd, 0);
    dup2(Fd, 2);
    close(Fd);
    auto Backend = vornik::platform::CreateAlsaBackend();
    const auto Outputs = Backend->OutputDevices();
    const auto Inputs = Backend->InputDevices();
    const auto Mixers = Backend->Mixers();
    Backend.reset();
    std::fflush(stderr);
    dup2(Saved, 2);
    close(Saved);

    EXPECT_TRUE(Outputs.empty());
    EXPECT_TRUE(Inputs.empty());
    EXPECT_TRUE(Mixers.empty());
    std::ifstream In(Log);
    std::stringstream Text;
    Text << In.rdbuf();
    EXPECT_EQ(Text.str(), "");
    std::filesystem::remove_all(Dir);
}

TEST(AlsaWithoutSound, ErrorTexts_ForAlsaCodesOnly)
{
    using namespace vornik::platform;
    char Text[MAXERRORLENGTH] = "untouched";
    EXPECT_FALSE(GetAlsaErrorText(MMSYSERR_ALLOCATED, Text, sizeof Text));
    EXPECT_STREQ(Text, "untouched");
    ASSERT_TRUE(GetAlsaErrorText(ALSAERR_BASE + ENODEV, Text, sizeof Text));
    EXPECT_EQ(std::string(Text).rfind("ALSA: ", 0), 0u) << Text;
    EXPECT_NE(std::string(Text).find("removed"), std::string::npos) << Text;
    // Cut to the buffer, always terminated.
    char Short[8];
    ASSERT_TRUE(GetAlsaErrorText(ALSAERR_BASE + EIO, Short, sizeof Short));
    EXPECT_STREQ(Short, "ALSA: I");
}
