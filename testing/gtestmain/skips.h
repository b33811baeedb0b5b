// The exit code of a GoogleTest program that tells ctest a skip from a pass: a program whose tests
// skipped (GTEST_SKIP) and none failed exits with the code its tests are registered with as
// SKIP_RETURN_CODE, so the runner lists it as skipped instead of passed.
#ifndef PELLMORA_TESTING_GTESTMAIN_SKIPS_H_
#define PELLMORA_TESTING_GTESTMAIN_SKIPS_H_

namespace pellmora::gtestmain {

// What main returns after RUN_ALL_TESTS() returned result: result when a test failed; otherwise
// the skip code when anything skipped (a test, a suite's or the global set-up), after one line on
// standard output per skip, "skipped test NAME: REASON"; else 0.
int ExitCode(int result);

}  // namespace pellmora::gtestmain

#endif  // PELLMORA_TESTING_GTESTMAIN_SKIPS_H_
