// IPMI FRU records on a memory image: the product information fields and
// the multirecord area. Nothing here touches hardware.
#pragma once
#include <cstdint>

std::uint32_t VerifyZeroCheckSum(const std::uint8_t *bytes, std::uint32_t count);
void CleanUpString(char *text, std::uint32_t length);
// Field `field` (2 model, 3 version, 4 serial) of the product area of an
// image of `image_size` bytes: its length and data, or 0 and null.
void IPMIFRUGetProductInformation(std::uint8_t field, const std::uint8_t *image, std::uint32_t image_size,
                                  std::uint32_t *length, const std::uint8_t **data);
std::uint32_t IPMIFRUGetModelNumberString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                          std::uint32_t size);
std::uint32_t IPMIFRUGetSerialNumberString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                           std::uint32_t size);
std::uint32_t IPMIFRUGetProductVersionString(const std::uint8_t *image, std::uint32_t image_size, char *buffer,
                                             std::uint32_t size);
std::uint32_t IPMIFRUGetMultiRecord(std::uint8_t type, std::uint32_t instance, const std::uint8_t *image,
                                    std::uint32_t image_size, const std::uint8_t **data);

constexpr std::uint8_t FRU_FIELD_MANUFACTURER = 0;
constexpr std::uint8_t FRU_FIELD_PRODUCT = 1;
constexpr std::uint8_t FRU_FIELD_MODEL = 2;
constexpr std::uint8_t FRU_FIELD_VERSION = 3;
constexpr std::uint8_t FRU_FIELD_SERIAL = 4;
