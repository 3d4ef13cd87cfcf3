# bash completion for nemlo                                   -*- shell-script -*-

_nemlo() {
    # Plain COMP_WORDS, so it works without the bash-completion package too.
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local -a words=("${COMP_WORDS[@]}")
    local cword=$COMP_CWORD
    # One offer a line: a path with a space in it stays one offer.
    local IFS=$'\n'

    local global="-p --port --usb --baud --address --json -q --quiet -v --verbose --trace -V --version -h --help"
    local commands="hello measure lock stop stream param flash raw ports"

    case $prev in
        -p | --port)
            _nemlo_files "${cur:-/dev/tty}"
            return
            ;;
        -o | --output)
            _nemlo_files "$cur"
            return
            ;;
        --usb | --baud | --address | -c | --count | --interval-ms | --duration-s | --silence-s | --silence | --reply-length | --code)
            return
            ;;
    esac

    # The port, the command given so far, and the one below it (param get,
    # flash save).
    local i command="" sub="" port=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -p | --port | --usb)
                port=${words[i + 1]}
                ((i++))
                ;;
            --baud | --address | -c | --count | --interval-ms | --duration-s | --silence-s | --silence | \
                -o | --output | --reply-length | --code)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $command ]] && [[ " $commands " == *" ${words[i]} "* ]]; then
                    command=${words[i]}
                elif [[ -z $command && -z $port ]]; then
                    port=${words[i]}
                elif [[ -n $command && -z $sub ]]; then
                    sub=${words[i]}
                fi
                ;;
        esac
    done

    local options
    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(IFS=' ' compgen -W "$global" -- "$cur"))
            elif [[ -n $port ]]; then
                COMPREPLY=($(IFS=' ' compgen -W "$commands" -- "$cur"))
            else
                # A port first (a path), then the command.
                COMPREPLY=($(IFS=' ' compgen -W "$commands" -- "$cur"))
                _nemlo_files "${cur:-/dev/tty}" keep
            fi
            return
            ;;
        measure) options="-c --count --interval-ms --timestamps --timestamps=iso -o --output --append" ;;
        stream) options="-c --count --duration-s --silence-s --silence --timestamps --timestamps=iso -o --output --append" ;;
        param)
            if [[ -z $sub ]]; then
                COMPREPLY=($(IFS=' ' compgen -W "get set" -- "$cur"))
                return
            fi
            options="--code"
            [[ $sub == get ]] && options+=" --decimal"
            ;;
        flash)
            if [[ -z $sub ]]; then
                COMPREPLY=($(IFS=' ' compgen -W "save restore" -- "$cur"))
                return
            fi
            options=""
            ;;
        raw) options="--reply-length --allow-short" ;;
        *) options="" ;;
    esac
    [[ $cur == -* ]] && COMPREPLY=($(IFS=' ' compgen -W "$options $global" -- "$cur"))
}

# Paths starting with $1, one offer each; with "keep", added to the offers
# already made. Readline is told they are file names, so a directory ends
# in a slash rather than a space and special characters are quoted.
_nemlo_files() {
    local IFS=$'\n'
    local -a files=($(compgen -f -- "$1"))
    if [[ $2 == keep ]]; then
        COMPREPLY+=("${files[@]}")
    else
        COMPREPLY=("${files[@]}")
    fi
    compopt -o filenames 2>/dev/null
    return 0
}

complete -F _nemlo nemlo
