// The command table with each command's help text, and the help printer that reads it.
#include "run/commands.h"

#include <cstdio>
#include <unistd.h>

#include "run/main.h"
#include "bus/find.h"
#include "bus/listen.h"
#include "bus/sdo.h"
#include "bus/terminal.h"
#include "database/db.h"
#include "database/export.h"
#include "firmware/esp32.h"
#include "firmware/firmware_loader.h"
#include "firmware/media.h"
#include "joystick/joystick.h"
#include "online/account.h"
#include "online/fleet.h"
#include "online/remotefiles.h"
#include "online/selfupdate.h"
#include "params/loadparam.h"
#include "params/saveparam.h"
#include "system/package.h"
#include "system/system.h"

// What the fleet commands' help adds: this build links no fleet broker client.
#define NO_FLEET_CLIENT " This build has no fleet broker client, so it only says so and the run ends with status 1."

// One entry per line group, laid out by hand.
// clang-format off
const commands_st commands[COMMANDS_COUNT] = {
    {"help", 'h',
     "Displays application info and help. Given the name of a single command as its argument (e.g. '--help loadparam', '-h loadparam' or '--help --loadparam'), only that command's description is shown. Without an argument every command is listed.",
     ARG_OPTIONAL, cmd_help},
    {"serverfiles", 0,
     "Lists the files the account in *user* / *pwd* can see on the file server, as the UI's \"Server files\" panel does, and prints how long each step took. Downloads nothing: only the directory listings are fetched, which is what the panel reads too.\n"
     "Useful for telling a slow file server from a slow network, and for seeing what an account actually holds without opening the UI. "
     "This build has no file-server client, so it lists nothing and the run ends with status 1.",
     ARG_NONE, cmd_serverfiles},
    {"version", 'V',
     "Prints this krcan's version; the commands given after it still run. Two numbers: the readable release name (e.g. '1.1.1-204-g5746') and, in brackets, the build number that *checkupdate* compares against. The build number counts every commit in the version's history, so it only ever grows; the name counts commits since the last release and restarts at each one.",
     ARG_NONE, cmd_version},
    {"checkupdate", 0,
     "Asks the Korvane file server whether a newer krcan has been published and reports what it finds, without installing anything. krcan is public software, so this needs no account and ignores the one in *user* / *pwd*. This build cannot install what it finds (nor can *update*): build the new krcan from its source and install it with 'make install', as its README says.\n"
     "The UI makes the same check once in the background when it opens and writes what it finds into its log; a check that fails there is silent, which is what this command is for.",
     ARG_NONE, cmd_checkupdate},
    {"update", 0,
     "Asks the Korvane file server for the newest published krcan, as *checkupdate* does.\n"
     "This build cannot replace itself and downloads nothing: when a newer build is published it says that this krcan cannot install it, which is done by building it from its source and installing it with 'make install' ('sudo make install' where the install is root's), and the run ends with status 1; when this build is the newest it says so and the run ends with status 0.",
     ARG_NONE, cmd_update},
    {"ui", 'u',
     "Opens the graphical configuration window for selecting the CAN device and baudrate, followed by krcan's main display showing the system and its devices. Blocks until the window is closed. "
     "With *can* on the command line the configuration window is left out and the main display opens on that interface. Without a display it says so and the run ends with status 1.",
     ARG_NONE, cmd_ui},
    {"sys", 0,
     "Loads a system configuration (.krsys) file. The system file bundles the devices of the whole system. Individual --dev files can still be given alongside it; they are added on top of the system file's devices.",
     ARG_REQUIRE, cmd_system},
    {"dev", 0,
     "Adds a device configuration (.krdev) file to the system, given as '<path>:<nodeid>' (e.g. '/path/to/dev.krdev:0x10'). The ':<nodeid>' suffix is optional; when omitted the default node id is read from the .krdev file, unless a *nodeid* option follows the device, which assigns the node id to it just like the suffix does. Can be given multiple times, and also together with --sys, in which case the devices are added on top of the system file's ones.",
     ARG_REQUIRE, cmd_device},
    {"savesys", 0,
     "Saves the system to a system configuration (.krsys) file, the same file the UI's \"Save system configuration\" button writes. The system is made of the devices given before this with *dev* and *sys*. krcan first listens for a moment for the devices' heartbeats on the bus: the file bundles the .krdev package of every device which is online, together with the parameters read from it, and a device which is not heard from is left out with a warning. E.g. 'krcan --dev a.krdev:0x10 --dev b.krdev:0x20 --savesys machine.krsys'.\n"
     "This build does not write packages: it listens for the devices, then says that it cannot write the file, writes nothing and the run ends with status 1.",
     ARG_REQUIRE, cmd_savesys},
    {"can", 'c',
     "Selects the CAN-USB hardware for communication. Defaults to can0. "
     "On Linux that is a SocketCAN interface (can0, vcan0, ...) or a socketcand daemon on another machine, given as 'socketcand://HOST[:PORT]/BUS' (port 29536 when omitted).",
     ARG_REQUIRE, cmd_can},
    {"baud", 'b',
     "Sets the baudrate for the CAN-bus: 100000, 125000, 250000, 500000 or 1000000. Without it the interface keeps the bit rate it has.",
     ARG_REQUIRE, cmd_baud},
    {"srcdest", 0,
     "Sets the source destination file path. This is used by various commands which output data: *export* and *exportc* write into it. It names a folder, which has to exist.",
     ARG_REQUIRE, cmd_srcdest},
    {"incdest", 0,
     "Sets the include destination file path. This is used by various commands which output data: *export* and *exporth* write into it. It names a folder, which has to exist.",
     ARG_REQUIRE, cmd_incdest},
    {"nodeid", 'n',
     "Selecs the CANopen Node via Node ID. This should be called prior to commands which Operate on CANopen nodes, such as *loadbin*. Never changes the node id of the device; *loadparam* loads the parameters to this node id and, for parameter files which contain more than one device, ignores this option altogether. When given after a *dev* file, the node id is also assigned to that device, i.e. '--dev file.krdev -n 0x14' means the same as '--dev file.krdev:0x14'.",
     ARG_REQUIRE, cmd_node},
    {"forcenodeid", 0,
     "Selects the CANopen Node via Node ID like *nodeid*, but forces it: every command which follows targets this node id instead of the one its device package, system file or parameter file carries. A single node id cannot name any one of several devices, so it is ignored, with a warning, by a command which operates on more than one device (e.g. a whole *sys* system, or a parameter file holding more than one device). It also permits *loadparam* to assign the node id found from the parameter file to the selected device. That node id is written to the device only after the user has confirmed it with an empty line, and it applies only after the device's settings have been saved and the device rebooted. Like *nodeid*, when given after a *dev* file it also assigns the node id to that device, i.e. '--dev file.krdev --forcenodeid 0x14' means the same as '--dev file.krdev:0x14'. The load commands take the same node id in their own '<file>:<nodeid>' postfix, i.e. '--loadparam params.json:0xd' means the same as '--forcenodeid 0xd --loadparam params.json'. The selection ends with the command line: it does not carry into *ui*, where every device is addressed by its own node id.",
     ARG_REQUIRE, cmd_forcenode},
    {"loadbin", 'L',
     "Loads firmware to KR device with a CANopen 302 compatible bootloader. The argument may be a raw firmware binary (the device node id is then selected with the 'node' option), a .krdev package (its FIRMWARE binary is flashed), or a .krsys package (every device inside is flashed). If the argument is omitted, the devices loaded earlier with --dev / --sys are flashed, or, when no devices were given, the binary given with 'firmware'.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.",
     ARG_OPTIONAL, cmd_load},
    {"loadbinwfr", 0,
     "Loads firmware to KR device with a CANopen 302 compatible bootloader by waiting for NMT boot up message. Accepts a raw binary, a .krdev or .krsys package, or no argument to flash the devices loaded earlier with --dev / --sys, or the binary given with 'firmware' when no devices were given. The device node id should be selected with 'node' option prior to this command.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.",
     ARG_OPTIONAL, cmd_loadwfr},
    {"segloadbin", 0,
     "Loads firmware to KR device with a CANopen 302 compatible bootloader. Accepts a raw binary, a .krdev or .krsys package, or no argument to flash the devices loaded earlier with --dev / --sys, or the binary given with 'firmware' when no devices were given. The device node id should be selected with 'node' option prior to this command.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.\n"
     "Uses the SDO segmented transfer to load the binary. Note that this is more unsafe method compared to \"loadbin\".",
     ARG_OPTIONAL, cmd_segload},
    {"segloadbinwfr", 0,
     "Loads firmware to KR device with a CANopen 302 compatible bootloader by waiting for NMT boot up message. Accepts a raw binary, a .krdev or .krsys package, or no argument to flash the devices loaded earlier with --dev / --sys, or the binary given with 'firmware' when no devices were given. The device node id should be selected with 'node' option prior to this command.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.\n"
     "Uses the SDO segmented transfer to load the binary. Note that this is more unsafe method compared to \"loadbinwfr\".",
     ARG_OPTIONAL, cmd_segloadwfr},
    {"krloadbin", 0,
     "Loads firmware to KR device with an KR compatible bootloader. Accepts a raw binary, a .krdev or .krsys package, or no argument to flash the devices loaded earlier with --dev / --sys, or the binary given with 'firmware' when no devices were given. The device node id should be selected with 'node' option prior to this command.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.",
     ARG_OPTIONAL, cmd_krload},
    {"krloadbinwfr", 0,
     "Loads firmware to KR device with an KR compatible bootloader by waiting for NMT boot up message. Accepts a raw binary, a .krdev or .krsys package, or no argument to flash the devices loaded earlier with --dev / --sys, or the binary given with 'firmware' when no devices were given. The device node id should be selected with 'node' option prior to this command.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.",
     ARG_OPTIONAL, cmd_krloadwfr},
    {"listen", 'l',
     "Listens the CAN bus for x seconds, listing all messages received. The seconds are joined with '=' ('--listen=2'); without them it listens until Ctrl-C.",
     ARG_OPTIONAL, cmd_listen},
    {"sim", 0,
     "Runs the Linux simulator of every device in the loaded system as a separate process (give --sys or --dev first), each connected to the selected CAN device (--can) with the device's node id. krcan keeps running to monitor the simulators and kills them when it exits. Linux only. This is the same action as the UI's \"Run simulator\" button.\n"
     "The commands given after this one are run once the simulators are up and answering on the bus, so they address the simulated devices: '--sim --loadparam params.yml' starts the simulators and loads the parameters onto them. Only after the last command has run does krcan settle into monitoring them, until Ctrl-C.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "This build has no simulator runner: whatever its messages say of the CAN device or the packages, it starts no simulator, the later commands run at once and the run ends with status 1.",
     ARG_NONE, cmd_sim},
    {"find", 'f',
     "Searches the CAN bus for devices. Listens for CANopen heartbeats for 2 seconds and, for every node that is operational or pre-operational, reads its identity (vendor id and product code, 0x1018) and adds it as a new device, as a Korvane or a third-party device; a node in its bootloader is added without its identity. Devices given before with *dev* or *sys* are kept, and their node ids are not read again. "
     "A node id at which two devices answer is an error. A bus on which no device is heard gets a hint what to check (-c, the bus, the bit rate); the run goes on with status 0.",
     ARG_NONE, cmd_find},
    {"terminal", 't',
     "Communicates with the device chosen with **nodeid** via Korvane SDO reply protocol.",
     ARG_NONE, cmd_terminal},
    {"zbterminal", 0,
     "Communicates with the zb device chosen with **nodeid** via deprecated ZB terminal protocol.",
     ARG_NONE, cmd_zbterminal},
    {"db", 'd',
     "Provides krcan a CANOpen device database file as an argument.",
     ARG_REQUIRE, cmd_db},
    {"exportc", 0,
     "Exports database given with --db to KR embedded source file with a given name.\n"
     "The source file will be rewritten if it exists.",
     ARG_REQUIRE, cmd_exportc},
    {"exporth", 0,
     "Exports database given with --db to KR embedded header file with a given name.\n"
     "The header file will be rewritten if it exists.",
     ARG_REQUIRE, cmd_exporth},
    {"export", 'e',
     "Exports the database loaded with --db into a C .h and .c files. \n"
     "The export location is defined with --srcdest and --incdest.",
     ARG_REQUIRE, cmd_export},
    {"loadmedia", 0,
     "Loads media with the KR media download protocol. The argument may be a media\n"
     "file, a directory of media files (all recognized files in it are loaded;\n"
     "subdirectories are not), a .krdev package (its bundled media is loaded), or a\n"
     ".krsys package (each device's bundled media is loaded). If the argument is\n"
     "omitted, the bundled media of the devices loaded earlier with --dev / --sys is\n"
     "loaded. Devices whose package bundles no media are reported with a warning.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.",
     ARG_OPTIONAL, cmd_loadmedia},
    {"firmware", 0,
     "Sets the firmware binary which *makekrdev* packages into the .krdev file.\n"
     "Mandatory for *makekrdev*. The *loadbin* command family flashes this\n"
     "binary as well when it is given no file of its own and no devices were\n"
     "loaded with --dev / --sys.",
     ARG_REQUIRE, cmd_firmware},
    {"linuxbin", 0,
     "Sets the Linux simulator executable which *makekrdev* packages into the\n"
     ".krdev file. Optional: a package without it simply cannot be simulated.",
     ARG_REQUIRE, cmd_linuxbin},
    {"bootloader", 0,
     "Sets the bootloader binary which *makekrdev* packages into the .krdev file.\n"
     "Optional.",
     ARG_REQUIRE, cmd_bootloader},
    {"media", 0,
     "Adds a media file, or a directory of media files, into the media which\n"
     "*makekrdev* packages into the .krdev file. Of a directory the files in it\n"
     "are packaged, not its subdirectories. Optional, and can be given more than\n"
     "once; all of them end up in the same media directory of the package, which\n"
     "*loadmedia* then loads onto the device.",
     ARG_REQUIRE, cmd_media},
    {"mediadir", 0,
     "Sets the name which the media directory gets in the .krdev package which\n"
     "*makekrdev* writes, i.e. the value of the manifest's MEDIA key. Optional,\n"
     "defaults to 'media'. The device stores its media under names relative to\n"
     "the package root, so this is the directory prefix which the firmware asks\n"
     "its media by: a build asking for 'media_hd/icon_hd.png' needs its package\n"
     "made with '--mediadir media_hd'.",
     ARG_REQUIRE, cmd_mediadir},
    {"esp32", 0,
     "Adds an ESP32 flash image into the .krdev package which *makekrdev* writes,\n"
     "given as <offset>=<file>, e.g. '0x60000=esp-at.bin'. Optional, and can be\n"
     "given more than once. The images go into the package's 'esp32' directory\n"
     "and the manifest's ESP32 key maps each flash offset to its image, in the\n"
     "form of the \"flash_files\" of esptool's flasher_args.json.",
     ARG_REQUIRE, cmd_esp32},
    {"fwversion", 0,
     "Sets the firmware version string which *makekrdev* stores in the .krdev\n"
     "package. Usually the same git describe based version which the firmware\n"
     "itself was built with. Optional.",
     ARG_REQUIRE, cmd_fwversion},
    {"makekrdev", 0,
     "Writes a .krdev device package to the file given as the argument. The package\n"
     "bundles the device database given with *db* (and every file which the\n"
     "database pulls in with a \"content\" reference) and the firmware binary given\n"
     "with *firmware*; both of them are mandatory and have to be given before this\n"
     "command. The Linux simulator (*linuxbin*), the bootloader binary\n"
     "(*bootloader*), the media files (*media*), the ESP32 flash images (*esp32*)\n"
     "and the firmware version (*fwversion*) are optional and are left out of the package when not given.\n"
     "The directory of the output file is created if it doesn't exist, and the\n"
     "'.krdev' extension is added to the file name when it is missing.\n"
     "This build does not write packages: it says so and the run ends with status 1 before any job.",
     ARG_REQUIRE, cmd_makekrdev},
    {"loadesp32", 0,
     "Flashes the ESP32 module firmware bundled in a .krdev package (see *esp32*)\n"
     "over the module's USB serial port with esptool, which has to be installed\n"
     "with " ESPTOOL_INSTALL_HINT ". The argument is the package, optionally as\n"
     "<file>:<nodeid> naming the device which hosts the module; without one, the\n"
     "device loaded with --dev / --sys whose package bundles ESP32 firmware is\n"
     "flashed. The device is asked over the CAN terminal to leave the module alone\n"
     "for the duration ('esp \"comm\" 0'), and to resume afterwards, which resets\n"
     "the module into the new firmware. The port is the one given with\n"
     "*esp32port*, or else an Espressif USB port found under /dev/serial/by-id.",
     ARG_OPTIONAL, cmd_loadesp32},
    {"esp32port", 0,
     "Sets the serial port which *loadesp32* flashes the ESP32 module through,\n"
     "e.g. /dev/ttyACM0 or /dev/ttyUSB0. Optional: by default an Espressif USB port is\n"
     "looked for, and when none is found esptool scans the ports itself.",
     ARG_REQUIRE, cmd_esp32port},
    {"clearmedia", 0,
     "Clears the all media in the device specified by the Node-ID.",
     ARG_NONE, cmd_clearmedia},
    {"mindex", 0,
     "Sets the CANOpen Main index for SDO data transfer.",
     ARG_REQUIRE, cmd_mindex},
    {"sindex", 0,
     "Sets the CANOpen Sub index for SDO data transfer.",
     ARG_REQUIRE, cmd_sindex},
    {"datalen", 0,
     "Sets the data length for the CANOpen SDO read/write request.",
     ARG_REQUIRE, cmd_datalen},
    {"sdoread", 0,
     "Reads data from a device with CANOpen SDO request",
     ARG_NONE, cmd_sdoread},
    {"sdoreadstr", 0,
     "Reads string from a device with CANOpen SDO request",
     ARG_NONE, cmd_sdoreadstr},
    {"sdowrite", 0,
     "Writes data to a device with CANOpen SDO request",
     ARG_REQUIRE, cmd_sdowrite},
    {"sdowritestr", 0,
     "Writes string to a device with CANOpen SDO request",
     ARG_REQUIRE, cmd_sdowrite},
    {"loadparam", 0,
     "Writes parameters to KRCan device(s). The argument may be a parameter file, or\n"
     "a .krsys package (each device's bundled parameters are written to it). If the\n"
     "argument is omitted, the bundled parameters of the devices loaded earlier with\n"
     "--sys / --dev are written. .krdev packages are not accepted (they carry no\n"
     "parameters).\n"
     "EMCY messages are suppressed on every target device before the first parameter\n"
     "is written, so no device warns about another one being configured. A device\n"
     "which does not have the parameter is loaded anyway, with a warning. For a\n"
     "whole system the devices are stored and reset together once all of them have\n"
     "been written.\n"
     "A device given with *dev* is addressed with the node id in its\n"
     "'<file>:0x14' postfix, or with a *nodeid* option given after the\n"
     "device; a device coming from *sys* uses the node id stored in the\n"
     "system file.\n"
     "The file argument may carry a ':<nodeid>' postfix (e.g. 'file:0xd'),\n"
     "which selects the target node exactly as a *forcenodeid* option given\n"
     "before this command would.\n"
     "A parameter file may also carry a list of node ids, e.g.\n"
     "'params.yml:0xd:0x7': only the file's devices with those node ids\n"
     "are loaded, each to its own node id. A single node id on a file\n"
     "holding several devices selects the device the same way. Extra\n"
     "parameter files given after the first take their own postfix.",
     ARG_OPTIONAL, cmd_loadparam},
    {"saveparam", 0,
     "Reads parameters from a KRCan device and saves them into the given file.",
     ARG_REQUIRE, cmd_saveparam},
    {"saveparamall", 0,
     "Reads parameters from a KRCan device and saves them into the given file.\n"
     "Reads also CANOpen 301 specified params.",
     ARG_REQUIRE, cmd_saveparamall},
    {"user", 0,
     "Sets the account username stored on this computer and shared by every krcan install (the same value shown in the UI's Account panel). It is saved in plain text and reused by later runs when --user is not given. Equivalent to typing the username in the UI Account panel.",
     ARG_REQUIRE, cmd_user},
    {"pwd", 0,
     "Sets the account password stored on this computer and shared by every krcan install (the same value shown in the UI's Account panel). It is saved in plain text and reused by later runs when --pwd is not given. Equivalent to typing the password in the UI Account panel.",
     ARG_REQUIRE, cmd_pwd},
    {"login", 0,
     "Logs in to the file server and the fleet broker with the account in *user* / *pwd*, as the UI's Account panel does, and says how it went. The remote commands (*remotelist*, *remoteui*, *remotecan*) log in by themselves when no session is open, so this is only needed to check the account." NO_FLEET_CLIENT,
     ARG_NONE, cmd_login},
    {"remotelist", 0,
     "Lists the devices of every fleet the account in *user* / *pwd* holds, as the UI's Fleet tab does: client id, name, uptime, whether remote UI and CAN are on, and when each was last heard from. A device is only known once it publishes, which an idle one does every 5 seconds, so this listens for a while first: the optional argument is how many seconds (default 7)." NO_FLEET_CLIENT,
     ARG_OPTIONAL, cmd_remotelist},
    {"remoteui", 0,
     "Mirrors the display of a fleet device in a window of its own, as the Fleet tab's \"Open remote UI\" does. Clicks and drags in the window touch the device's screen. The argument names the device, as *remotelist* shows it: '<fleet>/<client id>', a client id, or the device's name. Blocks until the window is closed or the device ends the session." NO_FLEET_CLIENT,
     ARG_REQUIRE, cmd_remoteui},
    {"remotecan", 0,
     "Bridges the CAN bus of a fleet device to the netdev krremote0 on this computer, as the Fleet tab's \"Remote CAN\" does. The argument names the device like *remoteui*'s. Blocks until Ctrl-C or until the device ends the session; meanwhile anything that speaks SocketCAN reaches the remote bus, e.g. a second 'krcan -c krremote0 --terminal'. Creating the netdev needs root, which is asked for with sudo." NO_FLEET_CLIENT,
     ARG_REQUIRE, cmd_remotecan},
    {"joystick", 0,
     "Runs the joystick driver: a virtual game controller on this computer whose axes and buttons follow values the system's devices send in their TXPDOs, as configured in the System tab's \"Configure joystick driver\" window. The configuration is the one of the system file given before this with *sys*, or the joystick configuration file given as the argument ('--joystick=joystick.json'). Blocks until Ctrl-C. On Linux the controller is a uinput device, which needs write access to /dev/uinput: load the uinput module and give your user access, e.g. with a udev rule. E.g. 'krcan --sys machine.krsys --joystick'.",
     ARG_OPTIONAL, cmd_joystick},
    {"silent", 's',
     "Excecutes krcan silent, without logging process information. "
     "Despite its name it does the opposite: krcan prints no progress notes unless this option (or *ui* or *sim*) turns them on. They go to standard error; a job's own progress (a flash's percentages, a load's writes) shows on standard output either way.",
     ARG_NONE, cmd_silent},
};
// clang-format on

uint32_t commands_count(void) { return COMMANDS_COUNT; }

// ---- Help ----

bool str_equals_nocase(const char *a, const char *b)
{
    // Walks both strings in step and compares them with ASCII letters folded to lower case. It
    // stops at the first byte that differs, or when both strings end together. For example,
    // "LoadParam" against "loadparam" gives true. "load" against "loadparam" meets '\0' against
    // 'p' at index 4 and gives false, so a mere beginning of a name never matches. Both pointers
    // must point to NUL-terminated strings.
    for (;; a++, b++) {
        // The bytes are read as unsigned char, so bytes above 127 take part as plain values rather
        // than as negative chars.
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        // Only 'A' to 'Z' are folded. Every other byte, including those above 127, is compared as
        // it stands.
        if (ca >= 'A' && ca <= 'Z') ca = (unsigned char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (unsigned char)(cb - 'A' + 'a');
        // A difference at the terminator of only one string lands here too, so strings of unequal
        // length never compare equal.
        if (ca != cb) return false;
        // This is reached only when ca equals cb, so a '\0' here means both strings ended at the
        // same place.
        if (ca == '\0') return true;
    }
}

// Maps the word that help was given to a row of the table. Leading dashes are stripped, so
// "--loadparam", "-loadparam" and "loadparam" all name the same row. Long names match
// case-insensitively, and a single remaining letter matches a short letter case-sensitively. For
// example, "-h" strips to "h", fails against the long name "help" and then matches the short 'h'.
// "-l" finds listen and "-L" finds loadbin. "v" finds nothing, because 'V' is compared exactly and
// no long name is "v".
const commands_st *find_command(const char *word)
{
    // A null word means help had no argument and no word after it, which cmd_help turns into the
    // full listing.
    if (!word) return nullptr;
    while (*word == '-') word++;
    // A word made only of dashes ("-" or "--") names no row. cmd_help still holds the unstripped
    // non-null word, so it reports that word as an unknown command.
    if (*word == '\0') return nullptr;
    // Rows are tried in table order, and within each row the long name is tried before the short
    // letter. So the first row that matches either way wins.
    for (const commands_st &row : commands) {
        if (str_equals_nocase(row.cmd_long, word)) return &row;
        // word[1] being '\0' means exactly one character is left after the dashes. Rows without a
        // short letter carry 0 in cmd_short, which no character left after the dashes can equal.
        if (word[1] == '\0' && row.cmd_short != 0 && row.cmd_short == word[0]) return &row;
    }
    // No row matched. The caller decides whether that is an error: it is one only when a word was
    // actually given.
    return nullptr;
}

// Prints a help text on standard output, treating asterisks as bold markers. Each run of one or
// more asterisks toggles bold, so "*user*" and "**nodeid**" both come out as a bold name with no
// asterisks shown. For example, "**nodeid**" toggles on at "**", writes "nodeid", then toggles off
// at the second "**". Where standard output is not watched, the bold codes are empty strings, so
// piped help is plain text with the markers simply dropped.
void print_description(const char *text)
{
    // The codes are fetched once, before the loop, because the watched test behind console_colour
    // does not change while one text prints.
    const char *on = bold_on();
    const char *off = bold_off();
    // Tracks whether a bold code is open, so that the loop can alternate codes and the end can
    // close one left open.
    bool bold = false;
    // The loop has no increment. Each branch of the body advances p itself, either past an
    // asterisk run or past a plain run.
    for (const char *p = text; *p;) {
        // The whole asterisk run is consumed before toggling, which is why "**" toggles once and
        // not twice.
        if (*p == '*') {
            while (*p == '*') p++;
            // Toggled before printing, so the first run in a text switches bold on and the next
            // one switches it off.
            bold = !bold;
            std::fputs(bold ? on : off, stdout);
            // Starts the next pass at the first byte after the asterisks, which may be the
            // terminator or the start of a plain run.
            continue;
        }
        // Marks the start of a plain run, which extends up to the next asterisk or the end of the
        // text.
        const char *run = p;
        while (*p && *p != '*') p++;
        // The plain run is written with fwrite and an explicit length, because it is not
        // NUL-terminated where it stops at an asterisk. The embedded newlines of multi-line help
        // texts pass through unchanged.
        std::fwrite(run, 1, (size_t)(p - run), stdout);
    }
    // An odd number of asterisk runs would leave bold switched on. This closes it so the next
    // command's header and any later output are not printed in bold.
    if (bold) std::fputs(off, stdout);
}

// Prints one command's help block: a bold header naming the option, then its description, then a
// blank line that separates it from the next block in the full listing.
void print_command(const commands_st *row)
{
    // The short letter is shown only when it is at least 'a'. This is the same test, above 96, by
    // which option_table puts a letter into getopt_long's short string and is_option_word
    // recognises one. Rows with no letter (0) are listed by long name alone. So are rows with
    // capital letters ('V', 'L'), since those are not accepted as short options.
    if (row->cmd_short < 'a')
        std::printf("%s--%s%s: ", bold_on(), row->cmd_long, bold_off());
    else
        std::printf("%s--%s -%c%s: ", bold_on(), row->cmd_long, row->cmd_short, bold_off());
    // The description goes through the asterisk handling, so its *name* markers print as bold
    // names.
    print_description(row->str);
    std::printf("\n\n");
}

// The callback of --help. It prints one command's description, the full list, or an error for a
// word that names no command, and never touches a device. Because the option's argument is
// optional, getopt_long gives it only when attached ("--help=loadparam", "-hloadparam"). In every
// other case the word that follows on the line is read instead, as "--help loadparam" or "--help
// --loadparam".
bool cmd_help(const char *arg)
{
    // Without an argument the next word names the command; it is looked at, not consumed.
    const char *word = arg ? arg : optind < dev.argc ? dev.argv[optind] : nullptr;
    // find_command returns null for a null word, so "no word at all" and "unknown word" both
    // arrive here as a null row. They are told apart by word below.
    const commands_st *row = find_command(word);
    // A known command, whether given as a long name, a short letter, or a word with dashes, prints
    // only that command's block.
    if (row) {
        // For example, "--help -L" prints the loadbin block. Its header shows "--loadbin" alone,
        // because 'L' is below 'a'.
        print_command(row);
    } else if (!word) {
        // With no word at all, every row is printed in table order under a banner. The order of
        // the table is therefore the order of the help listing.
        std::printf("*****************************\nKorvane CAN command line tool\n*****************************\n\n\n"
                    "Commands:\n");
        // Every entry of the table is listed. This includes commands whose help says this build
        // only reports that it cannot do them.
        for (const commands_st &r : commands) print_command(&r);
    } else {
        // A word that names nothing goes through job_error. Its vfail counts the error, keeps its
        // text and marks the run as failed, so the run ends in failure without help returning
        // false.
        job_error("ERROR: unknown command '%s'. Run --help without an argument to list every command.\n", word);
    }
    // Flushes the printf output, which bypasses vsay's own flushing. It then reaches a pipe or the
    // log before anything the run writes afterwards.
    std::fflush(stdout);
    // Returns true even after an unknown word. The failure is carried by the run-failed mark set
    // through job_error. A false result would make cmdline_run stop the walk and print its
    // "returned with FALSE" line on top of the error already given.
    return true;
}
