# Photos are scaled for their previews with libjpeg (libjpeg-turbo).
find_package(JPEG REQUIRED)
target_link_libraries(kd_preview PRIVATE JPEG::JPEG)

# The icon tests decode the PNGs with libpng, an oracle independent of our
# encoder.
find_package(PNG REQUIRED)
target_link_libraries(kd_testing PUBLIC PNG::PNG)
