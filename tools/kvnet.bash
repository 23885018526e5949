# bash completion for kvnet: commands, their options and the values of those options.
# Stands on plain bash (compgen, COMP_WORDS), so it works without the bash-completion package.

_kvnet() {
    COMPREPLY=()
    # bash splits "--count=3" and "pipe:x" at "=" and ":" (COMP_WORDBREAKS); join the pieces
    # again into the words kvnet sees.
    local -a words=()
    local piece j join=0
    for ((j = 1; j <= COMP_CWORD; j++)); do
        piece=${COMP_WORDS[j]}
        if [[ $piece == "=" || $piece == ":" ]] && ((${#words[@]} > 0)); then
            words[-1]+=$piece
            join=1
        elif ((join)); then
            words[-1]+=$piece
            join=0
        else
            words+=("$piece")
        fi
    done
    ((${#words[@]} > 0)) || words=("")
    local cur=${words[-1]}
    local -a before=("${words[@]:0:${#words[@]}-1}")
    local prev=""
    ((${#before[@]} > 0)) && prev=${before[-1]}
    # "--opt=VALUE": complete the value; bash replaces only what follows the "=" unless "=" is
    # not one of its word breaks.
    local replyPrefix=""
    if [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
        [[ ${COMP_WORDS[COMP_CWORD]} == *=* ]] && replyPrefix="$prev="
    fi

    local common="-v -q --verbose --quiet -h --help"
    local command="" word
    local -i nPositional=0 skip=0
    for word in "${before[@]}"; do
        if ((skip)); then
            skip=0
            continue
        fi
        if [[ -z $command ]]; then
            case $word in
            sink | notify | list | demo | version) command=$word ;;
            esac
            continue
        fi
        case $word in
        --transport | --name | --port | --bind | --dir | --count | --timeout | --stats | --int | --short | --long | --bool | --string)
            skip=1
            ;;
        -*) ;;
        *) nPositional+=1 ;;
        esac
    done

    local candidates=""
    case $command in
    "")
        if [[ $cur == -* ]]; then
            candidates="$common --version"
        else
            candidates="sink notify list demo version"
        fi
        ;;
    sink)
        case $prev in
        --transport) candidates="pipe socket udp" ;;
        --name | --port | --bind | --count | --timeout | --stats) return 0 ;;
        *) candidates="--transport --name --port --bind --count --timeout --json --hex --stats $common" ;;
        esac
        ;;
    list)
        case $prev in
        --dir)
            compopt -o dirnames 2>/dev/null
            return 0
            ;;
        *) candidates="--dir --json --clean $common" ;;
        esac
        ;;
    notify)
        case $prev in
        --bool) candidates="true false" ;;
        --int | --short | --long | --string) return 0 ;;
        *)
            if [[ $cur == -* ]]; then
                candidates="--int --short --long --bool --string --confirm --keep $common"
            elif ((nPositional == 0)) && [[ $cur != *:* ]]; then
                # The address: its transport prefix; the endpoint is the user's to type.
                candidates="pipe: socket: udp: ssl:"
                compopt -o nospace 2>/dev/null
            fi
            ;;
        esac
        ;;
    demo | version)
        candidates=$common
        ;;
    esac
    local candidate
    while IFS= read -r candidate; do
        [[ -n $candidate ]] && COMPREPLY+=("$replyPrefix$candidate")
    done < <(compgen -W "$candidates" -- "$cur")
    return 0
}

complete -F _kvnet kvnet
