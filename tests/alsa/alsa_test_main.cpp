// Test programs of the ALSA backend: a Qt core application (for the message
// targets of the services layer) and a private PulseAudio server for the
// whole run.
#include "PulseServer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

TSoundServer& SoundServer()
{
    return Pulse();
}

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SoundServerEnvironment);
    return RUN_ALL_TESTS();
}
