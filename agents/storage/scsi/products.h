// Product data of the SCSI agent: texts in devices' INQUIRY answers that the
// device Parts look for.
#pragma once

// Model codes of the maker's autoloaders (medium changers whose product
// text contains one of them are type extended 4).
inline constexpr const char *kAutoloaderCodes[] = {"VAL-0804", "VAL-1610"};

// The product text contains one of the autoloader codes.
bool is_autoloader_product(const char *product);
