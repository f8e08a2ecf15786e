#pragma once

// Where this build tree put the programs and folders the tests run beside the code under test.
// The paths live in one source that the build writes for its own tree, never in the compile
// lines, so that a checkout in another folder takes every other object from the compiler cache.
// A program the build does not make here (a benchmark build has no agent tests) is "".
namespace halvestra::testing {

const char* agentProgram();               // halvestra-agent
const char* jobHelperProgram();           // halvestra-job, the kill-on-close job of every start
const char* fakeBrowserProgram();         // fake-browser, which speaks the DevTools pipe
const char* pipeHolderProgram();          // pipe-holder
const char* batchTaskSeedProgram();       // batch_task_seed
const char* batchRecoverySeedProgram();   // batch_recovery_seed
const char* batchRecoveryDriveProgram();  // batch_recovery_drive
const char* batchGateDriveProgram();      // batch_gate_drive
const char* kernelEnsureProgram();        // halvestra-kernel-ensure
const char* kernelFixtureDir();           // the paired-kernel fixture made from Debian's chromium
const char* sharedTreesDir();             // the trees a browser made once for the whole suite
const char* sharedTreesMaker();           // make-shared-trees, which makes them

}  // namespace halvestra::testing
