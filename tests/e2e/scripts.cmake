# An installed copy, away from the build tree, runs conversions that need the
# computer's fonts and FFmpeg: nothing it needs at run time is left behind in
# the build.
add_test(NAME e2e.installed_copy_converts
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(e2e.installed_copy_converts PROPERTIES LABELS "e2e" TIMEOUT 300)

# Every example of the README's "Using it" block works as written.
add_test(NAME e2e.readme_examples
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/readme_test.sh $<TARGET_FILE:pellucora-cli> ${PROJECT_SOURCE_DIR})
set_tests_properties(e2e.readme_examples PROPERTIES LABELS "e2e" TIMEOUT 600 SKIP_RETURN_CODE 77)

# Camera photos (public samples cut down to their metadata, and generated
# stand-ins) through a no-change edit, an edit of one field, strip and the
# removal of GPS, each judged by exiftool: every result right.
add_test(NAME e2e.camera_review
  COMMAND python3 ${PROJECT_SOURCE_DIR}/bench/metadata/camera-review.py --cli $<TARGET_FILE:pellucora-cli> -j 2
          ${PROJECT_SOURCE_DIR}/tests/fixtures/photos)
set_tests_properties(e2e.camera_review PROPERTIES LABELS "e2e" TIMEOUT 300 SKIP_RETURN_CODE 77)
