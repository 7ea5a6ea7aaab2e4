#pragma once

// The simulated management controller's staging side kept in a scenario folder, so that successive runs of a
// program built with the simulations (the scenario Drivesmith of this folder's CMakeLists.txt) see the same
// staging storage and a test can inspect afterwards what each run did. It sits beside the simulated NVMe host's
// state: the folder is <HOLLIN_SIM_SCENARIO>/staging.
//
// What a test writes before a run, <staging>/controller.json (every member optional):
//   generation_code      code of network function 0x30, command 0xBD (default 0x20)
//   capability           whether the single-command method is offered (0: offered, the default)
//   security_methods     verification method bits (default 0x01: SHA-256)
//   maintenance_states   maintenance-service states answered in order, the last one kept (default [0]: ready)
//   stage_answers, statuses   answers of the stage request and of its status polls, as bmc_kobal/stage_update.h
//   static_slots         {"3": "KOV022"}: static slot -> partition name
//   static_images        {"KOV022": {"image": "kov022.img", "view": "fuse"|"extracted"}}: a FAT image (relative to
//                        <staging>) backs the partition in place of its folder <staging>/storage/static-<name>
//   kobal_scripts        {"17": [1]}: completion codes for the next requests of a Kobal sub-command
//   dynamic_slots        {"0": "SECUPD"}: drop boxes the controller holds; each run writes back what it left
// Without controller.json the server has no management controller: no IPMI device node opens.
//
// What each run leaves, <staging>/runs/<n>/ (n counts from 1):
//   journal.json    every staging request in order: netfn, cmd, data (hex), completion_code, response (hex)
//   requests.json   every request the controller received (the maintenance-service queries among them): netfn,
//                   cmd, data (hex)
//   waits.json      sleeper_ms: the waits the program asked; ipmi_pauses_ms: the IPMI library's pauses
//   outcome.json    session_open, dynamic_slots, attached, state_flags, stage_functions, hash_text,
//                   hash_headers, hand_overs [{digest, manifest, carried_out}], mounts, unmounts
//   dropbox-<k>/    the files of the k-th drop box (k from 1) as they were at its detach
// The host root the staging library sees is <staging>/host (its /dev and /tmp).

#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace trako_scenario {

inline constexpr const char* kScenarioVariable = "HOLLIN_SIM_SCENARIO";
inline constexpr const char* kControllerFile = "controller.json";

// Sets the simulated controller up from <staging>/controller.json. Nothing when done, else why not.
std::optional<std::string> load(const std::string& staging);
// The waits the program asked, in milliseconds, in order (the scenario's sleeper records them and returns at once).
std::vector<uint64_t>& waits();
// Writes what the run did to the next <staging>/runs/<n>/ and the drop boxes left back into controller.json.
void save(const std::string& staging);

}  // namespace trako_scenario
