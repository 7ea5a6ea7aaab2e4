/*
 * Supplies fixed log texts as inline constexpr char arrays, so all including files share one
 * definition; some are whole messages, others are pieces with blanks at their ends for joining.
 */
#pragma once

// The message texts of the rollback wrapper's operations, shared by the files that log them.

inline constexpr char secureKobalError[] = "Could not create Secure Kobal object";
inline constexpr char secureKobalSuccess[] = "Secure Kobal initialized successfully";
inline constexpr char secureInitError[] = "Could not initialize Secure Kobal";
// Ends in a separator and a blank, so the error detail can be appended directly.
inline constexpr char startcopyError[] = "StartCopyFile Error : ";
inline constexpr char startcopySuccess[] = "StartCopyFile done successfully";
inline constexpr char noPayload[] = "No Files found in Payload Directory";
// Takes a file name, then payload: for a.bin the pieces read "Could not stat file a.bin in the
// Payload Directory". Two arrays cannot be added with +; one operand must be a std::string.
inline constexpr char statError[] = "Could not stat file ";
inline constexpr char payload[] = " in the Payload Directory";
inline constexpr char noCompID[] = "Could not get Component ID";
inline constexpr char noOpen[] = "Could not open file ";
// Starts with a blank because it follows the file name after noOpen.
inline constexpr char writing[] = " for writing";
inline constexpr char addcompIDError[] = "Could not add component ID file to FileList";
inline constexpr char addSSIBError[] = "Could not add SSIB file to FileList";
inline constexpr char createFileListError[] = "Could not create FileList";
inline constexpr char addError[] = "Could not add files to FileList";
inline constexpr char createFileListSuccess[] = "FileList constructed successfully";
inline constexpr char completeCopyError[] = "CompleteCopyFile Error : ";
inline constexpr char copySuccess[] = "Payload copied and copy verified successfully";
inline constexpr char endCopyError[] = "EndCopyFile Error : ";
inline constexpr char currentDirError[] = "Could not get current working directory";
