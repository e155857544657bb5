# bash completion for hsvadjust.
#
# The options come from the program's own --help, so the list is always the one of the
# hsvadjust being completed. What an option's value is comes from the word --help shows
# after it: FILE and PATH complete file names, DIR folders, EXT output formats, LEVEL the
# levels of --fail-on.

_hsvadjust_help() {
    # One line per option: "NAME [VALUE-WORD]", for "-q,--quiet" both names.
    "$1" --help 2>/dev/null | sed -n 's/^  \(-[^ ]*\)\( \([A-Z][A-Z0-9_:]*\)\)\{0,1\}.*/\1 \3/p' |
        while read -r names word; do
            for name in ${names//,/ }; do printf '%s %s\n' "$name" "$word"; done
        done
}

_hsvadjust() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # After "--" every word is a file, also one that starts with '-'.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
    done

    local help
    help=$(_hsvadjust_help "$1")

    local word=""
    if [[ $prev == -* ]]; then
        word=$(printf '%s\n' "$help" | while read -r name w; do
            [[ $name == "$prev" ]] && printf '%s' "$w"
        done)
    fi

    local IFS=$'\n'
    case $word in
        FILE | PATH)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        DIR)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        EXT)
            COMPREPLY=($(compgen -W $'png\njpg\njpeg\nwebp\ntif\ntiff\ngif\nheic\navif\njxl\njp2\nppm\nbmp' -- "$cur"))
            return ;;
        LEVEL)
            COMPREPLY=($(compgen -W $'none\ntruncated\nerror\nwarning' -- "$cur"))
            return ;;
        ?*)
            # A number or another free value: nothing to offer.
            COMPREPLY=()
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" | cut -d' ' -f1)" -- "$cur"))
    else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

complete -F _hsvadjust hsvadjust
