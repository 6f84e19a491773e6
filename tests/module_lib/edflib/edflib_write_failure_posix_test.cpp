// Write failures reach the caller: /dev/full accepts the open and refuses every byte.
#include <gtest/gtest.h>

#include "edflib/edflib.h"

TEST(EdfWriteFailure, FailedWritesAndCloseAreReported) {
    // Both sample writers must fail with -1. The annotation is only stored, so it succeeds, and
    // the failure then shows at close. The close must still free the slot.
    int h = edfopen_file_writeonly("/dev/full", EDFLIB_FILETYPE_EDFPLUS, 1);
    ASSERT_GE(h, 0);
    edf_set_samplefrequency(h, 0, 4);
    edf_set_physical_maximum(h, 0, 1);
    edf_set_physical_minimum(h, 0, -1);
    edf_set_digital_maximum(h, 0, 10);
    edf_set_digital_minimum(h, 0, -10);
    int samples[4] = {1, 2, 3, 4};
    EXPECT_EQ(edfwrite_digital_samples(h, samples), -1);
    EXPECT_EQ(edf_blockwrite_digital_samples(h, samples), -1);
    EXPECT_EQ(edfwrite_annotation_utf8(h, 0, -1, "lost"), 0);
    EXPECT_EQ(edfclose_file(h), -1);
    EXPECT_EQ(edflib_get_number_of_open_files(), 0);
}
