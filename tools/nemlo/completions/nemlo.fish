# fish completion for nemlo

set -l commands hello measure lock stop stream param flash raw ports

function __nemlo_command
    # The first word that names a command, after the port and the options.
    set -l words (commandline -opc)
    for w in $words[2..-1]
        if contains -- $w hello measure lock stop stream param flash raw ports
            echo $w
            return 0
        end
    end
    return 1
end

function __nemlo_has_port
    # A port given: -p/--port/--usb, or a word before the command that is
    # not an option's value.
    set -l words (commandline -opc)
    set -l skip 0
    for w in $words[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case -p --port --usb
                return 0
            case --baud --address
                set skip 1
            case '-*'
            case '*'
                return 0
        end
    end
    return 1
end

function __nemlo_using
    # Quoted: with no command yet the substitution is empty, not missing.
    set -l command (__nemlo_command)
    test "$command" = "$argv[1]"
end

complete -c nemlo -f
complete -c nemlo -n "not __nemlo_command" -a "$commands"
complete -c nemlo -n "not __nemlo_command; and not __nemlo_has_port" -a "(__fish_complete_path /dev/tty)" -d port
complete -c nemlo -s p -l port -r -d "Serial port"
complete -c nemlo -l usb -x -d "Description of the FTDI USB bridge"
complete -c nemlo -l baud -x -a "9600 19200 38400 57600 115200" -d "Line speed"
complete -c nemlo -l address -x -d "Sensor address, 0-255"
complete -c nemlo -l json -d "One JSON object per line"
complete -c nemlo -s q -l quiet -d "No live status or summary"
complete -c nemlo -s v -l verbose -d "Show every purge, write, pause and read"
complete -c nemlo -l trace -d "Show every purge, write, pause and read"
complete -c nemlo -s V -l version -d "Print the version"
complete -c nemlo -s h -l help -d "Print the usage"

complete -c nemlo -n "__nemlo_using measure" -s c -l count -x -d "How many, 0: until interrupted"
complete -c nemlo -n "__nemlo_using measure" -l interval-ms -x -d "From one start to the next"
complete -c nemlo -n "__nemlo_using measure" -l timestamps -d "Rows with the host's time (=iso for ISO 8601)"
complete -c nemlo -n "__nemlo_using measure" -s o -l output -r -F -d "Write the rows to FILE"
complete -c nemlo -n "__nemlo_using measure" -l append -d "Add to FILE instead of emptying it"

complete -c nemlo -n "__nemlo_using stream" -s c -l count -x -d "Stop after this many results"
complete -c nemlo -n "__nemlo_using stream" -l duration-s -x -d "Stop after this many seconds"
complete -c nemlo -n "__nemlo_using stream" -l silence-s -x -d "Fail after this many seconds without a result"
complete -c nemlo -n "__nemlo_using stream" -l silence -x -d "Fail after this many seconds without a result (older spelling)"
complete -c nemlo -n "__nemlo_using stream" -l timestamps -d "Add the host's time (=iso for ISO 8601)"
complete -c nemlo -n "__nemlo_using stream" -s o -l output -r -F -d "Write the results to FILE"
complete -c nemlo -n "__nemlo_using stream" -l append -d "Add to FILE instead of emptying it"

complete -c nemlo -n "__nemlo_using param; and not __fish_seen_subcommand_from get set" -a "get set"
complete -c nemlo -n "__nemlo_using param" -l code -x -d "ParameterCode 0xCCFF"
complete -c nemlo -n "__nemlo_using param; and __fish_seen_subcommand_from get" -l decimal -d "Print the bytes in decimal"

complete -c nemlo -n "__nemlo_using flash; and not __fish_seen_subcommand_from save restore" -a "save restore"

complete -c nemlo -n "__nemlo_using raw" -l reply-length -x -d "Bytes to read back"
complete -c nemlo -n "__nemlo_using raw" -l allow-short -d "A shorter reply is not a failure"
