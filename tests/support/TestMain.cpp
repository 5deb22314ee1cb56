/*
 * Runs the non-widget GoogleTest suites under a QCoreApplication, after keepMountsInThisProcess
 * has set up mounts.
 */
#include "support/PrintTo.h"
#include "support/TestMainSetup.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    tavolen::testing::keepMountsInThisProcess();
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
