# bash completion for nemlo                                   -*- shell-script -*-

_nemlo() {
    # Plain COMP_WORDS, so it works without the bash-completion package too.
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local -a words=("${COMP_WORDS[@]}")
    local cword=$COMP_CWORD

    local global="-p --port --usb --baud --address --json -q --quiet -v --verbose --trace -V --version -h --help"
    local commands="hello measure lock stop stream param flash raw ports"

    case $prev in
        -p | --port)
            COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}"))
            return
            ;;
        -o | --output)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --usb | --baud | --address | -c | --count | --interval-ms | --duration-s | --silence-s | --silence | --reply-length | --code)
            return
            ;;
    esac

    # The command given so far, and the one below it (param get, flash save).
    local i command="" sub=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -p | --port | --usb | --baud | --address | -c | --count | --interval-ms | --duration-s | --silence-s | --silence | \
                -o | --output | --reply-length | --code)
                ((i++))
                ;;
            -*) ;;
            *)
                if [[ -z $command ]] && [[ " $commands " == *" ${words[i]} "* ]]; then
                    command=${words[i]}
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
                COMPREPLY=($(compgen -W "$global" -- "$cur"))
            else
                # A port first (a path), then the command.
                COMPREPLY=($(compgen -W "$commands" -- "$cur") $(compgen -f -- "${cur:-/dev/tty}"))
            fi
            return
            ;;
        measure) options="-c --count --interval-ms --timestamps --timestamps=iso -o --output --append" ;;
        stream) options="-c --count --duration-s --silence-s --timestamps --timestamps=iso -o --output --append" ;;
        param)
            if [[ -z $sub ]]; then
                COMPREPLY=($(compgen -W "get set" -- "$cur"))
                return
            fi
            options="--code"
            [[ $sub == get ]] && options+=" --decimal"
            ;;
        flash)
            if [[ -z $sub ]]; then
                COMPREPLY=($(compgen -W "save restore" -- "$cur"))
            fi
            return
            ;;
        raw) options="--reply-length --allow-short" ;;
        *) options="" ;;
    esac
    [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
}

complete -F _nemlo nemlo
