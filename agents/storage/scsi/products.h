// Product data of the SCSI agent: texts in devices' INQUIRY answers that the
// device steps look for.
#pragma once
#include <cstdint>

// Model codes of the maker's autoloaders (medium changers whose product
// text contains one of them are type extended 4).
inline constexpr const char *kAutoloaderCodes[] = {"VAL-0804", "VAL-1610"};

// The product text contains one of the autoloader codes.
bool is_autoloader_product(const char *product);

// Tape drive type code from a 96-byte INQUIRY answer (vendor at 8, product
// at 16, byte 41); 255 for an unsupported drive.
int tape_drive_type(const std::uint8_t *inquiry);
// Tape library type from an INQUIRY answer: 2, 3, 4 for the maker's
// libraries, 240 for another library with the byte-41 mark, else 1.
int tape_library_type(const std::uint8_t *inquiry);
