// Test programs of the ALSA backend on PipeWire: a Qt core application (for
// the message targets of the services layer) and a private PipeWire for the
// whole run.
#include "PipeWireServer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

TSoundServer& SoundServer()
{
    return PipeWire();
}

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new SoundServerEnvironment);
    return RUN_ALL_TESTS();
}
